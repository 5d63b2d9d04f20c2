/*
 * Declares the command line as a tree of CLI11 commands and turns one parse of it into a single
 * Command value. cli_command binds the options to the fields of one Values record and stores,
 * beside each command, a function that reads those fields back. parse_control_cli builds the tree,
 * has the shared parser fill the fields, then calls the one function whose command was matched.
 * These functions must run after the parse and while the Tree is alive, since they refer to its
 * fields. An optional field is set when its option's count is not zero, which keeps an absent
 * option distinct from an empty one.
 */
#include "control/cli/cli_tree.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include <fmt/core.h>

#include "base/code_points.hpp"
#include "base/command_tree.hpp"
#include "base/version.hpp"
#include "control/cli/duration.hpp"
#include "control/services/dns_validation.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::control {
namespace {

constexpr const char* program_name = "quorvel-control";

using cli::valid_text;
// Used by both --build options; the bound is the largest value their 64-bit fields can hold.
const CLI::Validator decimal_u64 = cli::decimal_unsigned(UINT64_MAX);

// Values whose text alone is wrong are refused with the command line, before
// the state folder or the registry is opened. The commands check again what
// depends on the registry.
const CLI::Validator lifetime_text(
    [](std::string& text) -> std::string {
      // CLI11 takes an empty string from a validator as acceptance and anything else as the error
      // to show, so the parsed lifetime is dropped and only a failure leaves a text behind.
      auto lifetime = parse_duration(text);
      return lifetime ? std::string() : lifetime.error().text();
    },
    "");
const CLI::Validator domain_text(
    [](std::string& text) -> std::string {
      // Only the verdict is used: the normalised label is thrown away here, and the reader
      // functions pass on the string bound to the option.
      auto label = services::normalize_domain_label(text);
      return label ? std::string() : label.error();
    },
    "");
// Blank entries are left out where the list is taken (`--network`).
const CLI::Validator relay_text(
    [](std::string& text) -> std::string {
      // An entry of two spaces trims to nothing and is accepted at this point. Trimming gives a
      // view for the test alone; the list bound to the option keeps its text with the blanks.
      const std::string_view address = trim_space(text);
      if (address.empty()) return {};
      auto read = p2p::relay::parse_relay_address(address);
      return read ? std::string() : read.error().text();
    },
    "");

// The position of a name is the number of its DefaultPolicy value, because the reader of `network
// create` casts the matching index: deny-all is at 1 and becomes DefaultPolicy::DenyAll. A new
// policy needs an entry here and in policy_helps, an enum value at the same position, and a change
// to the loops that stop at 3 and to the IsMember list.
const char* const policy_names[] = {"admin-only", "deny-all", "allow-all"};
// Read with the same index as policy_names, so both arrays must keep one order.
const char* const policy_helps[] = {
    "Only admin client devices have full access (`role:admin -> *: all`)",
    "No initial allow rules; admins add every rule explicitly",
    "Every client device has full access (`* -> *: all`)",
};

// Joins the two arrays into one line per policy below the heading, so a changed name or text shows
// up in the help without an edit here.
std::string policy_option_help() {
  std::string help = "Initial access rule policy for the network";
  for (int i = 0; i < 3; ++i) help += fmt::format("\n  - {}: {}", policy_names[i], policy_helps[i]);
  return help;
}

// The values of one parse, bound to the tree's options. A pointer to each
// option tells whether it was given (optional fields).
struct Values {
  // CLI11 keeps references to the fields of this record, so it must stay at one address until the
  // last reader function has run.
  std::string state_dir;
  CLI::Option* o_state_dir = nullptr;

  // An option for an optional field is parsed into a plain string beside the record, here
  // relay_set_network at the end of this struct; the reader function copies it over if it was
  // given.
  cmd::RelaySet relay_set;
  CLI::Option* o_relay_set_network = nullptr;
  cmd::RelayClear relay_clear;
  std::string relay_clear_network;
  CLI::Option* o_relay_clear_network = nullptr;

  cmd::NetworkCreate network_create;
  // The starting value of nc_policy is what a run without --default-policy gets. default_str in
  // the tree changes the help text alone, so the two must name the same policy.
  std::string nc_admin, nc_domain, nc_policy = "admin-only";
  CLI::Option *o_nc_admin = nullptr, *o_nc_domain = nullptr;
  cmd::NetworkDomain network_domain;
  std::string nd_to;
  CLI::Option* o_nd_to = nullptr;

  // Has no optional fields, so its options write straight into the record and no option pointers
  // are kept.
  cmd::KeyCreate key_create;

  cmd::SsoSet sso_set;
  std::string sso_secret, sso_hint;
  CLI::Option *o_sso_secret = nullptr, *o_sso_hint = nullptr;
  std::string sso_show, sso_clear, sso_ticket;

  cmd::EmailSet email_set;
  std::string es_host, es_user, es_password, es_from;
  // o_es_log is kept although log_codes is a plain flag: the exclusion with --smtp-host and the
  // check in parse_control_cli both need the option itself.
  CLI::Option *o_es_host = nullptr, *o_es_user = nullptr, *o_es_password = nullptr, *o_es_from = nullptr,
              *o_es_log = nullptr;
  cmd::EmailTest email_test;

  cmd::Approve approve;

  cmd::UpdatePublish update_publish;
  // The installer's path as typed; the reader function turns it into the filesystem path of
  // cmd::UpdatePublish.
  std::string up_file;
  cmd::UpdatePromote update_promote;

  cmd::ConsoleSet console_set;

  std::string relay_set_network;
};

// Holds the parser and the fields it writes to for one shared lifetime. Moving a Tree would leave
// options and reader functions pointing into the old v, so it is made on the heap and passed on by
// unique_ptr.
struct Tree {
  cli::CommandTree tree;
  Values v;
  // Every command in the tree with the function that reads its values.
  std::vector<std::pair<CLI::App*, std::function<Command()>>> leaves;
};

CLI::App* group(Tree& t, CLI::App& parent, const std::string& name, const std::string& about) {
  return cli::add_group(t.tree, parent, name, about);
}

void add_help_subcommand(Tree& t, CLI::App* g) { cli::add_help_subcommand(t.tree, g); }

// Starts with fresh fields on each call, so nothing carries over from one parse to the next. A new
// command needs both its add_subcommand and an entry in leaves: without the entry,
// parse_control_cli finds no reader for it and ends in the usage error at its bottom.
std::unique_ptr<Tree> cli_command() {
  auto t = std::make_unique<Tree>();
  Values& v = t->v;
  t->tree.root = std::make_unique<CLI::App>("Quorvel control plane", program_name);
  t->tree.value_options = {"--state-dir"};
  CLI::App& app = *t->tree.root;
  app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, version_text));
  // A positive count asks CLI11 for exactly that many, so one run carries one top-level command.
  app.require_subcommand(1);
  // Subcommands made from here on inherit it: --state-dir is accepted at any depth.
  app.fallthrough();
  std::string state_help = "State directory holding the control plane's key and registry";
  // Read here for the help text alone, and skipped when unset or empty; the value itself reaches
  // v.state_dir through envname below.
  if (const char* dir = std::getenv("QUORVEL_CONTROL_DIR"); dir && *dir)
    state_help += fmt::format(" [env: QUORVEL_CONTROL_DIR={}]", dir);
  // A value from the environment counts as given, so count() on this pointer is nonzero for either
  // source. The command line wins, because CLI11 consults the variable just for an option that has
  // no value yet.
  v.o_state_dir =
      app.add_option("--state-dir", v.state_dir, state_help)->type_name("STATE_DIR")->envname("QUORVEL_CONTROL_DIR");
  // The root is entered by hand because it is not made through group().
  t->tree.groups.push_back(&app);

  // id
  auto* c_id = app.add_subcommand("id", "Print the control plane's endpoint ID");
  // A command without arguments captures nothing and returns an empty record; the type of the
  // record alone tells what to run.
  t->leaves.emplace_back(c_id, [] { return Command(cmd::Id{}); });

  // relay
  auto* g_relay = group(*t, app, "relay", "Choose the relays every network uses (there are none until you set them)");
  {
    auto* c = g_relay->add_subcommand("set", "Use these relays (URLs of `quorvel-relay` servers), replacing the list");
    // Both checks run on each URL of the list, and a single refusal fails the whole command.
    c->add_option("urls", v.relay_set.urls,
                  "Relay URLs, e.g. https://relay.example.net, or with the access key `quorvel-relay` prints: "
                  "'https://relay.example.net/#key'")
        ->type_name("URLS")
        ->required()
        ->check(valid_text)
        ->check(relay_text);
    // The pointer serves twice: --fallback depends on it below, and the reader asks it whether a
    // network was named.
    v.o_relay_set_network =
        c->add_option("--network", v.relay_set_network,
                      "Only for this network: relays of its own, which its devices also reach this control plane "
                      "through")
            ->type_name("NETWORK")
            ->check(valid_text);
    // needs turns --fallback without --network into a usage error, so a RelaySet with fallback
    // true has its network set.
    c->add_flag("--fallback", v.relay_set.fallback,
                "With --network: while none of its relays answers, its devices move to this control plane's relays")
        ->needs(v.o_relay_set_network);
    // v is captured by reference and copied when the reader is called. With `--network office` the
    // copy gets network "office"; without the option network stays empty, which means the control
    // plane's own list.
    t->leaves.emplace_back(c, [&v] {
      cmd::RelaySet out = v.relay_set;
      if (v.o_relay_set_network->count()) out.network = v.relay_set_network;
      return Command(out);
    });
    auto* l = g_relay->add_subcommand("list", "Show the relays in use, and the networks with relays of their own");
    t->leaves.emplace_back(l, [] { return Command(cmd::RelayList{}); });
    auto* cl = g_relay->add_subcommand(
        "clear",
        "Go back to no relays, or, with --network, to this control plane's relays for that network");
    v.o_relay_clear_network =
        cl->add_option("--network", v.relay_clear_network, "The network")->type_name("NETWORK")->check(valid_text);
    // Follows the same rule as `relay set`: an empty network means the control plane's own list, a
    // named one that network's relays.
    t->leaves.emplace_back(cl, [&v] {
      cmd::RelayClear out;
      if (v.o_relay_clear_network->count()) out.network = v.relay_clear_network;
      return Command(out);
    });
    add_help_subcommand(*t, g_relay);
  }

  // network
  auto* g_network = group(*t, app, "network", "Manage networks");
  {
    auto* c = g_network->add_subcommand(
        "create", "Create a network and print a single-use admin ticket for your first device");
    c->add_option("name", v.network_create.name, "Network name")->type_name("NAME")->required()->check(valid_text);
    v.o_nc_admin = c->add_option("--admin", v.nc_admin,
                                 "Email of the first admin: the ticket enrols their device as theirs")
                       ->type_name("ADMIN")
                       ->check(valid_text);
    // IsMember compares whole names, case included, and the starting value is one of them too, so
    // the lookup in the reader finds a match.
    c->add_option("--default-policy", v.nc_policy, policy_option_help())
        ->type_name("DEFAULT_POLICY")
        ->default_str(policy_names[0])
        ->check(CLI::IsMember({policy_names[0], policy_names[1], policy_names[2]}));
    // Passed on beside default_policy and not merged into it: --deny-by-default alone gives
    // deny_by_default true with default_policy still AdminOnly, so whoever runs the command has to
    // look at both.
    c->add_flag("--deny-by-default", v.network_create.deny_by_default,
                "Start with no access rules instead of the default policy (alias for `--default-policy deny-all`)");
    v.o_nc_domain = c->add_option("--domain", v.nc_domain,
                                  "Custom `.quorvel` domain label (e.g. `office`). When omitted, a unique "
                                  "`<name>-<id>.quorvel` is assigned")
                        ->type_name("DOMAIN")
                        ->check(valid_text)
                        ->check(domain_text);
    t->leaves.emplace_back(c, [&v] {
      cmd::NetworkCreate out = v.network_create;
      if (v.o_nc_admin->count()) out.admin = v.nc_admin;
      if (v.o_nc_domain->count()) out.domain = v.nc_domain;
      // Turns the name into its index: `allow-all` matches at i = 2, which is
      // DefaultPolicy::AllowAll.
      for (int i = 0; i < 3; ++i)
        if (v.nc_policy == policy_names[i]) out.default_policy = static_cast<DefaultPolicy>(i);
      return Command(out);
    });
    auto* d = g_network->add_subcommand(
        "domain", "Show a network's domain, or give it another one. The one before keeps working for 30 days");
    d->footer(
        "Only for networks whose rules are not signed: there, its admins rename it in the app, on its Names page.");
    d->add_option("network", v.network_domain.network, "Network name")
        ->type_name("NETWORK")
        ->required()
        ->check(valid_text);
    // Not required: without it the reader leaves `to` empty, which asks for the domain to be shown
    // and not changed.
    v.o_nd_to = d->add_option("to", v.nd_to, "The new domain, such as `office` or `office.quorvel`")
                    ->type_name("TO")
                    ->check(valid_text)
                    ->check(domain_text);
    t->leaves.emplace_back(d, [&v] {
      cmd::NetworkDomain out = v.network_domain;
      if (v.o_nd_to->count()) out.to = v.nd_to;
      return Command(out);
    });
    add_help_subcommand(*t, g_network);
  }

  // key
  auto* g_key = group(*t, app, "key", "Manage join keys");
  {
    auto* c = g_key->add_subcommand("create", "Create a join ticket for a network");
    c->add_option("network", v.key_create.network, "Network name")->type_name("NETWORK")->required()->check(valid_text);
    auto* agent =
        c->add_flag("--agent", v.key_create.agent, "Enrol agents (machines to control) instead of client devices");
    auto* admin = c->add_flag("--admin", v.key_create.admin, "Give enrolled client devices the admin role");
    auto* reusable = c->add_flag("--reusable", v.key_create.reusable, "Allow the ticket to enrol many devices");
    // CLI11 applies an exclusion in both directions, so --admin cannot be joined with --agent or
    // --reusable in either order, while --agent with --reusable stays allowed. excludes returns
    // the option it was called on, so both calls apply to --admin.
    admin->excludes(agent)->excludes(reusable);
    // The 24h in force when --ttl is left out comes from cmd::KeyCreate; default_str only prints
    // it, so the two must agree. lifetime_text sees this one value and cannot tell whether --admin
    // was given as well.
    c->add_option("--ttl", v.key_create.ttl, "Lifetime such as 30m, 12h or 7d; 0 never expires (--admin: at most 7d)")
        ->type_name("TTL")
        ->default_str("24h")
        ->check(valid_text)
        ->check(lifetime_text);
    t->leaves.emplace_back(c, [&v] { return Command(v.key_create); });
    add_help_subcommand(*t, g_key);
  }

  // sso
  auto* g_sso =
      group(*t, app, "sso", "Single sign-on with an OpenID Connect provider (Google, Microsoft Entra ID, Okta, ...)");
  {
    auto* c = g_sso->add_subcommand(
        "set", "Let people sign in with an OpenID Connect provider, and print the network's sign-in ticket");
    c->footer(
        "Register an application at the provider (a public client with the redirect address "
        "http://127.0.0.1/quorvel, and the device authorization grant where the provider has it) and give its client "
        "ID here. Invited people can then sign in by pasting the ticket into the sign-in pane of the app; with "
        "--allow-domain, anyone with an address in that domain can, and joins as a member.");
    c->add_option("network", v.sso_set.network, "Network name")->type_name("NETWORK")->required()->check(valid_text);
    c->add_option("--issuer", v.sso_set.issuer,
                  "Issuer URL, e.g. https://accounts.google.com or "
                  "https://login.microsoftonline.com/TENANT/v2.0")
        ->type_name("ISSUER")
        ->required()
        ->check(valid_text);
    c->add_option("--client-id", v.sso_set.client_id, "Client ID of the application registered at the provider")
        ->type_name("CLIENT_ID")
        ->required()
        ->check(valid_text);
    // Parsed into a string of its own so that no secret and an empty secret stay different in the
    // command. The environment variable fills it as the option would.
    v.o_sso_secret =
        c->add_option("--client-secret", v.sso_secret,
                      "Client secret, for providers that require one with device sign-in (Google does)")
            ->type_name("CLIENT_SECRET")
            ->envname("QUORVEL_SSO_CLIENT_SECRET")
            ->check(valid_text);
    // Repeated uses collect in one vector, which stays empty when the option is absent.
    c->add_option("--allow-domain", v.sso_set.domains,
                  "Email domain whose people may join without an invite (repeatable)")
        ->type_name("DOMAINS")
        ->check(valid_text);
    c->add_flag("--accept-username", v.sso_set.accept_username,
                "Identify people by `preferred_username` when the provider sends no email address (Microsoft Entra "
                "ID without the optional email claim). Do not use this with a provider where people choose that name "
                "themselves");
    c->add_option("--allowed-tenant", v.sso_set.allowed_tenants,
                  "Allowed Microsoft Entra tenant ID (`tid` claim, repeatable). Restricts sign-ins to those tenants "
                  "and allows missing `email_verified` claims from them")
        ->type_name("ALLOWED_TENANTS")
        ->check(valid_text);
    c->add_flag("--allow-unverified-email", v.sso_set.allow_unverified_email,
                "Accept an email address when the provider omits the `email_verified` claim (e.g. Microsoft Entra ID)");
    // A second, hidden name for the flag above: both write the same bool, and the empty group
    // keeps this one out of the help. A flag that is not given leaves the field alone, so either
    // of them is enough to set it.
    c->add_flag("--allow-unverified-missing", v.sso_set.allow_unverified_email, "")->group("");
    // The range is that of the std::uint16_t field it fills, so 65536 is refused by the check
    // instead of being converted.
    c->add_option("--redirect-port", v.sso_set.redirect_port,
                  "Loopback port registered at the provider for signing in through the browser, when it needs an "
                  "exact address (AD FS): register http://127.0.0.1:PORT/quorvel. 0: any port (register "
                  "http://127.0.0.1/quorvel; Microsoft Entra ID ignores the port)")
        ->type_name("REDIRECT_PORT")
        ->default_str("0")
        ->check(CLI::Range(0, 65535));
    v.o_sso_hint = c->add_option("--domain-hint", v.sso_hint,
                                 "Sent to the provider so that people are not asked which account (Microsoft Entra ID)")
                       ->type_name("DOMAIN_HINT")
                       ->check(valid_text);
    // The empty group below hides this flag from the help; it is still parsed like the others.
    c->add_flag("--insecure-http", v.sso_set.insecure_http, "Allow a plain-HTTP issuer (local testing only)")
        ->group("");
    // client_secret and domain_hint are the two optional fields; the rest arrives with the copy.
    t->leaves.emplace_back(c, [&v] {
      cmd::SsoSet out = v.sso_set;
      if (v.o_sso_secret->count()) out.client_secret = v.sso_secret;
      if (v.o_sso_hint->count()) out.domain_hint = v.sso_hint;
      return Command(out);
    });
    // One row for each command that takes a network and nothing else, so the loop below can
    // register them alike.
    struct Simple {
      const char* name;
      const char* about;
      std::string* network;
      // Picks the record the reader returns; it must agree with the tests in the lambda below.
      int which;
    };
    const Simple simple[] = {{"show", "Show the sign-in settings", &v.sso_show, 0},
                             {"clear", "Turn sign-in off (devices already enrolled keep working)", &v.sso_clear, 1},
                             {"ticket", "Print the network's sign-in ticket", &v.sso_ticket, 2}};
    for (const auto& s : simple) {
      auto* sc = g_sso->add_subcommand(s.name, s.about);
      sc->add_option("network", *s.network, "Network name")->type_name("NETWORK")->required()->check(valid_text);
      // Copied out of the row because the array ends with this block, while the reader runs after
      // the parse. The pointer stays good, as it leads to a field of the heap-held Tree.
      std::string* network = s.network;
      const int which = s.which;
      t->leaves.emplace_back(sc, [network, which] {
        // The string is read when the reader is called, after the parser has filled it. Capturing
        // its text during the build would have kept an empty network.
        if (which == 0) return Command(cmd::SsoShow{*network});
        if (which == 1) return Command(cmd::SsoClear{*network});
        // Takes whatever is neither 0 nor 1, today just the ticket row; a further row needs a test
        // of its own above.
        return Command(cmd::SsoTicket{*network});
      });
    }
    add_help_subcommand(*t, g_sso);
  }

  // email
  auto* g_email = group(*t, app, "email", "Let people sign up and sign in with their email address");
  {
    auto* c = g_email->add_subcommand(
        "set", "Set the mail server and who may create an account, and print the ticket for the app");
    v.o_es_host = c->add_option("--smtp-host", v.es_host, "Mail server")->type_name("SMTP_HOST")->check(valid_text);
    // The range fits the std::uint16_t field, and the 465 used without the option is the starting
    // value in cmd::EmailSet.
    c->add_option("--smtp-port", v.email_set.smtp_port,
                  "465 for TLS from the start; other ports must offer STARTTLS (usually 587)")
        ->type_name("SMTP_PORT")
        ->default_str("465")
        ->check(CLI::Range(0, 65535));
    v.o_es_user = c->add_option("--smtp-user", v.es_user, "User name at the mail server")
                      ->type_name("SMTP_USER")
                      ->check(valid_text);
    // The variable also meets the dependency of --smtp-host below, since a value from the
    // environment counts as given.
    v.o_es_password = c->add_option("--smtp-password", v.es_password,
                                    "Password at the mail server. Use the environment variable to keep it out of the "
                                    "shell's history")
                          ->type_name("SMTP_PASSWORD")
                          ->envname("QUORVEL_SMTP_PASSWORD")
                          ->check(valid_text);
    v.o_es_from = c->add_option("--from", v.es_from, "Sender, for example 'Quorvel <sign-in@example.net>'")
                      ->type_name("FROM")
                      ->check(valid_text);
    v.o_es_log = c->add_flag("--log-codes", v.email_set.log_codes,
                             "Instead of sending emails, print codes where `quorvel-control run` writes its output. "
                             "For testing: everyone who can read that can sign in as anybody");
    auto* allow =
        c->add_option("--allow", v.email_set.allow, "Address or domain that may create an account (repeatable)")
            ->type_name("ALLOW")
            ->check(valid_text);
    auto* open = c->add_flag("--open", v.email_set.open, "Let anyone create an account");
    // A mail server needs user, password and sender with it and rules out --log-codes. The
    // dependency goes one way: --smtp-user alone does not call for --smtp-host. A command with
    // neither a host nor --log-codes is caught later, by the check in parse_control_cli.
    v.o_es_host->needs(v.o_es_user)->needs(v.o_es_password)->needs(v.o_es_from)->excludes(v.o_es_log);
    // Opening sign-up to anyone and listing who may join are alternatives. Giving neither passes
    // the parser, with allow empty and open false.
    open->excludes(allow);
    // `email set --log-codes --open` gives log_codes and open true, smtp_host empty and smtp_port
    // 465.
    t->leaves.emplace_back(c, [&v] {
      cmd::EmailSet out = v.email_set;
      if (v.o_es_host->count()) out.smtp_host = v.es_host;
      if (v.o_es_user->count()) out.smtp_user = v.es_user;
      if (v.o_es_password->count()) out.smtp_password = v.es_password;
      if (v.o_es_from->count()) out.from = v.es_from;
      return Command(out);
    });
    auto* show = g_email->add_subcommand("show", "Show the settings");
    t->leaves.emplace_back(show, [] { return Command(cmd::EmailShow{}); });
    auto* test = g_email->add_subcommand("test", "Send a test email");
    test->add_option("to", v.email_test.to, "Recipient")->type_name("TO")->required()->check(valid_text);
    t->leaves.emplace_back(test, [&v] { return Command(v.email_test); });
    auto* ticket = g_email->add_subcommand("ticket", "Print the ticket for the app again");
    t->leaves.emplace_back(ticket, [] { return Command(cmd::EmailTicket{}); });
    auto* clear = g_email->add_subcommand("clear", "Turn it off (devices already enrolled keep working)");
    t->leaves.emplace_back(clear, [] { return Command(cmd::EmailClear{}); });
    add_help_subcommand(*t, g_email);
  }

  // approve
  {
    // Hangs directly from the root like `id` and `run`, so it has no group and no help subcommand
    // of its own.
    auto* c = app.add_subcommand("approve",
                                 "Give a waiting device its access, for someone who has no other device to approve it "
                                 "from. Check who is asking first");
    c->add_option("network", v.approve.network, "Network name (for accounts made with an email address: that address)")
        ->type_name("NETWORK")
        ->required()
        ->check(valid_text);
    c->add_option("device", v.approve.device, "Device name or endpoint ID")
        ->type_name("DEVICE")
        ->required()
        ->check(valid_text);
    t->leaves.emplace_back(c, [&v] { return Command(v.approve); });
  }

  // update
  auto* g_update = group(*t, app, "update", "New versions of the desktop app, which it then offers to install");
  {
    auto* nk = g_update->add_subcommand(
        "new-key", "Make a release key: prints the secret half, and the public half (which the programs are built "
                   "with) as an error message");
    t->leaves.emplace_back(nk, [] { return Command(cmd::UpdateNewKey{}); });
    // Registers the two options that publish and promote share. CLI11 holds on to the references,
    // so the strings passed in must outlive the parse; each command passes the pair of its own
    // record. Being required is also met by the environment variables, so both options can be left
    // off the command line.
    auto add_service_and_key = [](CLI::App* c, std::string& service, std::string& key) {
      c->add_option("--service", service, "Any ticket of the control plane")
          ->type_name("SERVICE")
          ->required()
          ->envname("QUORVEL_SERVICE")
          ->check(valid_text);
      c->add_option("--key", key, "Secret half of the release key")
          ->type_name("KEY")
          ->required()
          ->envname("QUORVEL_RELEASE_KEY")
          ->check(valid_text);
    };
    auto* pub = g_update->add_subcommand("publish",
                                         "Sign an installer and send it to a running control plane, from any computer");
    // As with --state-dir, valid_text is not applied to this path.
    pub->add_option("file", v.up_file, "The installer")->type_name("FILE")->required();
    pub->add_option("--target", v.update_publish.target, "What it is for: windows-x86_64, macos or linux-x86_64")
        ->type_name("TARGET")
        ->required()
        ->check(valid_text);
    // Required, so the record's starting 0 is not passed on for want of an option. decimal_u64
    // sees the text before CLI11 converts it to the number.
    pub->add_option("--build", v.update_publish.build, "Its build number")
        ->type_name("BUILD")
        ->required()
        ->check(decimal_u64);
    add_service_and_key(pub, v.update_publish.service, v.update_publish.key);
    t->leaves.emplace_back(pub, [&v] {
      cmd::UpdatePublish out = v.update_publish;
      out.file = v.up_file;
      return Command(out);
    });
    auto* pro = g_update->add_subcommand(
        "promote", "Put a published build on the stable channel, for every system at once, from any computer");
    pro->add_option("--build", v.update_promote.build, "Its build number")
        ->type_name("BUILD")
        ->required()
        ->check(decimal_u64);
    add_service_and_key(pro, v.update_promote.service, v.update_promote.key);
    t->leaves.emplace_back(pro, [&v] { return Command(v.update_promote); });
    add_help_subcommand(*t, g_update);
  }

  // console
  auto* g_console = group(*t, app, "console",
                          "The console on a website, which a program of that website serves for this control plane");
  {
    auto* c = g_console->add_subcommand("set", "Let admins open a console on this website, and print how to start it");
    c->add_option("url", v.console_set.url, "Its address, e.g. https://console.example.net")
        ->type_name("URL")
        ->required()
        ->check(valid_text);
    c->add_option("key", v.console_set.key, "The website program's endpoint ID, which that program prints")
        ->type_name("KEY")
        ->required()
        ->check(valid_text);
    t->leaves.emplace_back(c, [&v] { return Command(v.console_set); });
    auto* show = g_console->add_subcommand("show", "Show the website");
    t->leaves.emplace_back(show, [] { return Command(cmd::ConsoleShow{}); });
    auto* clear = g_console->add_subcommand("clear", "Stop using it. Consoles that are open there end");
    t->leaves.emplace_back(clear, [] { return Command(cmd::ConsoleClear{}); });
    add_help_subcommand(*t, g_console);
  }

  auto* c_run = app.add_subcommand("run", "Serve devices until interrupted");
  t->leaves.emplace_back(c_run, [] { return Command(cmd::Run{}); });
  // Comes after the groups have received theirs, so `help` works at the top level as well as
  // inside a group.
  add_help_subcommand(*t, &app);
  return t;
}

}  // namespace

// Returns either a filled cli with exit code 0, or no cli and the code to end with. The tree lives
// for this call alone; the command returned holds copies of its strings, so nothing refers back to
// it.
ParseOutcome parse_control_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto tree = cli_command();
  // `email set` needs a mail server or --log-codes; the parser has no
  // relation for "required unless".
  const auto check = [&] {
    for (auto& [leaf, read] : tree->leaves) {
      // The name alone does not decide: relay, sso and console have a `set` too, so the parent is
      // tested as well. The parent is not null, as each leaf was added to the root or to a group.
      // The error thrown is the type CLI11 uses for a missing required option.
      if (leaf->parsed() && leaf->get_name() == "set" && leaf->get_parent()->get_name() == "email" &&
          !tree->v.o_es_host->count() && !tree->v.o_es_log->count())
        throw CLI::RequiredError("--smtp-host");
    }
  };
  const auto parsed = cli::parse_command_tree(tree->tree, args, out, err, check);
  // No matched command means the parser has already written its answer, so its exit code is handed
  // on untouched.
  if (!parsed.command) return {std::nullopt, parsed.exit_code};

  Cli cli;
  // Stays empty when neither --state-dir nor its variable gave a value, so the caller can tell
  // that no directory was chosen.
  if (tree->v.o_state_dir->count()) cli.state_dir = std::filesystem::path(tree->v.state_dir);
  for (auto& [leaf, read] : tree->leaves) {
    // Compares the command's address and not its name, because names such as `set`, `show` and
    // `clear` occur in several groups.
    if (leaf == parsed.command) {
      cli.command = read();
      return {std::move(cli), 0};
    }
  }
  // The tree requires a subcommand at every level, so this is a disagreement
  // between the tree and the commands read above.
  return {std::nullopt, cli::report_usage_error(err, tree->tree.root->get_name(),
                                                "a subcommand is required but one was not provided")};
}

}  // namespace quorvel::control
