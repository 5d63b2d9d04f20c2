/*
 * Builds the parser for the command line, runs it, and turns the result into one Cli.
 * daemon_command binds the options to the fields of one Values and stores, for each subcommand
 * that can run, a reader that makes its Command from those fields. parse_daemon_cli parses, looks
 * up the reader of the chosen subcommand and calls it. Options and readers refer into the same
 * Tree, so it has to stay alive and at its address until the reader has run. For most optional
 * values the text and its option are kept side by side, because only the option's count tells an
 * absent value from an empty one.
 */
#include "daemon/cli/cli_tree.hpp"

#include <cstdint>
#include <functional>
#include <memory>

#include <fmt/core.h>

#include "base/command_tree.hpp"
#include "base/version.hpp"
#include "daemon/cli/join_command.hpp"
#include "daemon/offers/subnet_offers.hpp"

namespace quorvel::daemon {
namespace {

constexpr const char* program_name = "quorveld";
constexpr const char* detach_grace_help = "Seconds a disconnected shell keeps running so its client can reattach";

using cli::valid_text;

// The value must read as a network or a USB device; the parser shows the
// reader's refusal as an invalid value.
template <class Parse>
CLI::Validator reads_with(Parse parse) {
  // An empty string tells CLI11 that the value is accepted, any other text is the refusal. The
  // parsed value is dropped here and the text left unchanged, so the readers parse the same text
  // again and get the same answer. `parse` is captured by value because the validator outlives
  // this call.
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error().text();
      },
      "");
}

// The values of one parse, bound to the tree's options.
struct Values {
  std::string state_dir;
  // CLI11 counts a value taken from the environment like one typed, so this option's count is
  // nonzero for QUORVEL_AGENT_DIR too. Testing the count therefore covers both sources.
  CLI::Option* o_state_dir = nullptr;
  bool system = false;

  // Kept for the ticket check in parse_daemon_cli, which must know whether `join` was the command
  // before it looks at the ticket.
  CLI::App* c_join = nullptr;
  // Only `ticket` is bound to an option. `key` is an optional that the reader of `join` fills from
  // join_key.
  cmd::Join join;
  std::string join_key;
  CLI::Option* o_join_key = nullptr;
  cmd::Trust trust;
  std::string trust_endpoint;
  CLI::Option* o_trust_endpoint = nullptr;
  // The texts as typed; the readers turn them into a proto::Subnet or a shared USB entry once the
  // parse has succeeded.
  std::string subnet_offer, subnet_withdraw;
  std::string usb_share, usb_unshare;
  cmd::HttpsAsk https_ask;
  cmd::HttpsForget https_forget;
  std::string https_trust, https_admins;
  cmd::HttpsServe https_serve;
  std::string serve_name, serve_host;
  CLI::Option *o_serve_name = nullptr, *o_serve_host = nullptr;
  std::string stop_name;
  CLI::Option* o_stop_name = nullptr;
  cmd::Run run;
  cmd::Audit audit;
  cmd::ServiceInstall install;
  cmd::ScreenHelper screen;
  // The 0 here does not mean that monitor 0 was asked for. The reader copies it only when
  // o_monitor was given, and otherwise leaves the command's monitor empty.
  std::uint32_t monitor = 0;
  CLI::Option* o_monitor = nullptr;
  cmd::ServiceRun service_run;
  cmd::InJob in_job;
  std::string in_job_cwd;
  CLI::Option* o_in_job_cwd = nullptr;
  cmd::AsAccount as_account;
  std::string as_account_cwd;
  CLI::Option* o_as_account_cwd = nullptr;
};

// Must not be copied or moved once it is filled: CLI11 holds references to the fields of `v`, and
// so do the closures in `leaves`. daemon_command hands it out by unique_ptr, so that only the
// pointer moves.
struct Tree {
  cli::CommandTree tree;
  Values v;
  // Pairs each runnable subcommand with its reader. The subcommand is identified by its address,
  // since names such as "list", "offer" and "status" occur in more than one group.
  std::vector<std::pair<CLI::App*, std::function<Command()>>> leaves;
};

// Shared by `run`, `service install` and the hidden `service-run`. default_str only sets the text
// shown in the help and does not write `value`; the number really used when the option is absent
// is the field's initializer, default_detach_grace_secs. A new default has to be set in both
// places.
CLI::Option* add_detach_grace(CLI::App* c, std::uint64_t& value, bool with_help = true) {
  return c->add_option("--detach-grace", value, with_help ? detach_grace_help : "")
      ->type_name("DETACH_GRACE")
      ->default_str("300")
      ->check(cli::decimal_unsigned(UINT64_MAX));
}

std::unique_ptr<Tree> daemon_command() {
  auto t = std::make_unique<Tree>();
  Values& v = t->v;
  t->tree.root = std::make_unique<CLI::App>("Quorvel agent", program_name);
  // The two global options are named here by kind: --state-dir takes a value, --system does not.
  // The spellings must match those given to add_option and add_flag below.
  t->tree.value_options = {"--state-dir"};
  t->tree.flag_options = {"--system"};
  CLI::App& app = *t->tree.root;
  app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, version_text));
  app.require_subcommand(1);
  // Subcommands made from here on inherit it: the global options are
  // accepted at any depth.
  app.fallthrough();
  t->tree.groups.push_back(&app);
  v.o_state_dir = app.add_option("--state-dir", v.state_dir,
                                 "State directory holding the device key, membership and trust list")
                      ->type_name("STATE_DIR")
                      ->envname("QUORVEL_AGENT_DIR");
  app.add_flag("--system", v.system,
               "Act on the machine-wide agent (system service, system state directory). Needs root");
  // Registers a subcommand as runnable; one that is left out here parses but ends in the usage
  // error at the bottom of parse_daemon_cli. `leaf` may capture `t` by reference as it is used
  // only in this function. The readers outlive it: their `[&v]` binds to the Values inside the
  // heap-allocated Tree, which stays where it is when `t` is returned.
  const auto leaf = [&](CLI::App* c, std::function<Command()> read) { t->leaves.emplace_back(c, std::move(read)); };

  leaf(app.add_subcommand("id", "Print this agent's endpoint ID (creating the device key on first use)"),
       [] { return Command(cmd::Id{}); });

  {
    // A control plane ID and a join key still read, but are not offered: no
    // command hands out a key alone, and the two carry no address by which
    // the machine could reach the control plane.
    auto* c = v.c_join = app.add_subcommand(
        "join", "Join a network with a ticket from `quorvel-control key create NETWORK --agent`, or from Add a machine "
                "on the Machines page of the app");
    c->add_option("ticket", v.join.ticket, "Join ticket (qvj…)")->type_name("TICKET")->required()->check(valid_text);
    // Positional arguments are filled in the order they are added, so this has to come after the
    // ticket: `join A B` gives ticket A and key B.
    v.o_join_key = c->add_option("key", v.join_key, "Join key, when the first argument is a control plane ID")
                       ->type_name("KEY")
                       ->group("")
                       ->check(valid_text);
    // Works on a copy and sets `key` only if the argument was there, so an empty key that was
    // typed would still differ from none.
    leaf(c, [&v] {
      cmd::Join out = v.join;
      if (v.o_join_key->count()) out.key = v.join_key;
      return Command(out);
    });
  }

  leaf(app.add_subcommand("leave", "Leave the network (devices from it can no longer connect)"),
       [] { return Command(cmd::Leave{}); });

  {
    auto* c = app.add_subcommand(
        "trust", "Allow a device to call this agent without a control plane, or show who decides about this machine");
    t->tree.more[c] =
        "With an endpoint ID (e.g. from `quorveld id`, or `quorvel --print-id` for the app), that device may do "
        "everything here. Without one, this shows whether "
        "the network's rules are signed, and a fingerprint of the devices that can change them.";
    v.o_trust_endpoint =
        c->add_option("endpoint", v.trust_endpoint, "Endpoint ID to trust")->type_name("ENDPOINT")->check(valid_text);
    // Together with an endpoint this is a usage error, so a parsed cmd::Trust has an endpoint, or
    // reset, or neither. The last case is the plain `trust`, which shows the state.
    c->add_flag("--reset", v.trust.reset,
                "Forget the signed rules, and believe the next ones this machine hears of. Only for a network that "
                "has to start anew")
        ->excludes(v.o_trust_endpoint);
    leaf(c, [&v] {
      cmd::Trust out = v.trust;
      if (v.o_trust_endpoint->count()) out.endpoint = v.trust_endpoint;
      return Command(out);
    });
  }

  {
    auto* g = cli::add_group(t->tree, app, "subnet",
                             "Offer networks that this machine reaches, so that other devices can use them through it");
    t->tree.more[g] = "Nobody can use one before an admin approves it, and then only the addresses and ports that a "
                      "rule names.";
    // Used by both `offer` and `withdraw`, so the two accept exactly the same spellings of a
    // network.
    const auto subnet_check = reads_with([](const std::string& text) { return proto::Subnet::parse(text); });
    auto* offer = g->add_subcommand("offer", "Offer a network, such as 192.168.1.0/24, or one address");
    offer->add_option("subnet", v.subnet_offer, "The network")->type_name("SUBNET")->required()->check(subnet_check);
    // The result is dereferenced without a test. That holds because the option is required and
    // subnet_check has already parsed this very text; an option without the check, or an optional
    // one, would need a test here. `withdraw` relies on the same.
    leaf(offer, [&v] { return Command(cmd::Subnet{cmd::SubnetOffer{*proto::Subnet::parse(v.subnet_offer)}}); });
    auto* withdraw = g->add_subcommand("withdraw", "Stop offering a network. Connections through it end at once");
    withdraw->add_option("subnet", v.subnet_withdraw, "The network")
        ->type_name("SUBNET")
        ->required()
        ->check(subnet_check);
    leaf(withdraw,
         [&v] { return Command(cmd::Subnet{cmd::SubnetWithdraw{*proto::Subnet::parse(v.subnet_withdraw)}}); });
    leaf(g->add_subcommand("list", "Show what this machine offers, and what an admin said"),
         [] { return Command(cmd::Subnet{cmd::SubnetList{}}); });
    cli::add_help_subcommand(t->tree, g);
  }

  {
    auto* g = cli::add_group(
        t->tree, app, "exit",
        "Offer this machine as an exit: other devices of the network may then send their internet traffic through it");
    t->tree.more[g] = "Nobody can use it before an admin approves it, and then only the devices that a rule names. It "
                      "goes to addresses on the internet only, never to this machine's own network.";
    leaf(g->add_subcommand("offer", "Offer this machine as an exit"),
         [] { return Command(cmd::Exit{cmd::ExitAction::offer}); });
    leaf(g->add_subcommand("withdraw", "Stop offering it. Connections through it end at once, and devices that used "
                                       "it lose their internet until they choose another one or turn it off"),
         [] { return Command(cmd::Exit{cmd::ExitAction::withdraw}); });
    leaf(g->add_subcommand("status", "Show whether this machine is offered, and what an admin said"),
         [] { return Command(cmd::Exit{cmd::ExitAction::status}); });
    cli::add_help_subcommand(t->tree, g);
  }

  {
    auto* g = app.add_subcommand("https", "Show this machine's HTTPS certificate, or ask for one for a host behind it");
    // Zero is allowed, so that `https` alone is a complete command; more than one subcommand is
    // not.
    g->require_subcommand(0, 1);
    t->tree.more[g] = "When an admin turned HTTPS on, the machine makes a key, and an admin's device signs a "
                      "certificate for its names in the network. The key never leaves this machine.";
    // The group is a runnable command itself. Its reader leaves `action` empty, which means
    // showing the state, while the readers of its subcommands below each set an action.
    leaf(g, [] { return Command(cmd::Https{}); });
    // Matches exactly and with regard to case, so "On" or "yes" is refused. After the check,
    // comparing with "on" in the readers of `trust` and `admins` is enough: whatever is not "on"
    // is "off".
    const auto on_off = CLI::IsMember({"on", "off"});

    auto* ask = g->add_subcommand("ask", "Ask for a certificate for a host behind this machine, with a request (CSR) "
                                         "made on that host. Its key stays there");
    t->tree.more[ask] = "The name must be a record of the network that leads to that host through this machine, like "
                        "`nas.office.quorvel -> nas.lan via this-machine`.";
    ask->add_option("name", v.https_ask.name, "The name, such as nas.office.quorvel")
        ->type_name("NAME")
        ->required()
        ->check(valid_text);
    ask->add_option(
           "--csr", v.https_ask.csr,
           "The request file, in PEM, such as from `openssl req -new -key nas.key -subj /CN=nas.office.quorvel`")
        ->type_name("CSR")
        ->required();
    // The required arguments are bound straight to the record, so a copy is all the reader needs.
    // `csr` is still the path as typed; the parser does not open the file.
    leaf(ask, [&v] { return Command(cmd::Https{cmd::HttpsAction(v.https_ask)}); });

    auto* forget = g->add_subcommand("forget", "Stop asking for a host behind this machine, and delete its certificate "
                                               "here");
    forget->add_option("name", v.https_forget.name, "The name")->type_name("NAME")->required()->check(valid_text);
    leaf(forget, [&v] { return Command(cmd::Https{cmd::HttpsAction(v.https_forget)}); });

    auto* trust = g->add_subcommand(
        "trust", "Trust the network's authorities on this computer while the agent runs, for the network's own names "
                 "only: so that programs here take the HTTPS of other machines. Off until said so");
    trust->add_option("to", v.https_trust, "on or off")->type_name("TO")->required()->check(on_off);
    leaf(trust, [&v] { return Command(cmd::Https{cmd::HttpsAction(cmd::HttpsTrust{v.https_trust == "on"})}); });

    auto* serve = g->add_subcommand(
        "serve", "Serve a web app over HTTPS: answer on port 443 of this machine's addresses in the private network, "
                 "with its own certificate, and pass each request on to plain HTTP. It replaces what was served under "
                 "that name");
    t->tree.more[serve] = "Requests get X-Forwarded-Proto, X-Forwarded-Host and X-Forwarded-For; WebSockets pass "
                          "through. Devices reach it as the network's rules allow port 443 on this machine.";
    serve->add_option("to", v.https_serve.to,
                      "Where requests go: a port here (3100), an address and port (10.79.110.10:3100), or a name that "
                      "this machine resolves (nas.lan:80)")
        ->type_name("TO")
        ->required()
        ->check(valid_text);
    v.o_serve_name = serve->add_option("--name", v.serve_name,
                                       "One of this machine's names, such as a record `app.office.quorvel -> <this "
                                       "machine>`. Without it: the machine's own name, and every name with nothing of "
                                       "its own")
                         ->type_name("NAME")
                         ->check(valid_text);
    v.o_serve_host = serve->add_option("--host", v.serve_host,
                                       "The Host header for the app, instead of the name the browser asked for, for "
                                       "apps that only answer to their own")
                         ->type_name("HOST")
                         ->check(valid_text);
    // `serve 3100 --host app.lan` gives to = "3100" and host = "app.lan" and leaves `name` empty,
    // which stands for the machine's own name. Without the count tests an absent option would
    // arrive as an empty string instead.
    leaf(serve, [&v] {
      cmd::HttpsServe out = v.https_serve;
      if (v.o_serve_name->count()) out.name = v.serve_name;
      if (v.o_serve_host->count()) out.host = v.serve_host;
      return Command(cmd::Https{cmd::HttpsAction(out)});
    });

    auto* stop = g->add_subcommand("stop", "Stop serving under a name (without one: the machine's own)");
    v.o_stop_name =
        stop->add_option("name", v.stop_name, "The name, as given to `serve`")->type_name("NAME")->check(valid_text);
    leaf(stop, [&v] {
      // Starts from a fresh record, as its single field is optional and has no option bound to it
      // directly.
      cmd::HttpsStop out;
      if (v.o_stop_name->count()) out.name = v.stop_name;
      return Command(cmd::Https{cmd::HttpsAction(out)});
    });

    auto* admins = g->add_subcommand(
        "admins", "Let the network's admins choose what this machine serves over HTTPS, in the HTTPS section of the "
                  "app's Network page. They may choose a port here, or an address in a network behind this machine "
                  "that it offers and an admin approved. Off until said so; forgotten when the machine leaves");
    admins->add_option("to", v.https_admins, "on or off")->type_name("TO")->required()->check(on_off);
    leaf(admins, [&v] { return Command(cmd::Https{cmd::HttpsAction(cmd::HttpsAdmins{v.https_admins == "on"})}); });
    cli::add_help_subcommand(t->tree, g);
  }

  {
    auto* g = cli::add_group(t->tree, app, "usb",
                             "Share this machine's USB devices, so that devices with the usb permission can take them "
                             "over (Linux)");
    t->tree.more[g] =
        "While a device uses one, nobody here can: it is taken from its driver and given back afterwards.";
    // Accepts what parse_shared_entry reads, IDs such as `0403:6001` or a bus ID such as `1-1.2`.
    // As with the networks, `share` and `unshare` dereference a second parse of the same text and
    // depend on this check having passed.
    const auto device_check = reads_with([](const std::string& text) { return parse_shared_entry(text); });
    auto* share = g->add_subcommand("share", "Share a device: by its IDs (`0403:6001`, as `lsusb` shows them), "
                                             "wherever it is plugged in, or by its bus ID (`1-1.2`), whatever is "
                                             "plugged in there");
    share->add_option("device", v.usb_share, "IDs or bus ID")->type_name("DEVICE")->required()->check(device_check);
    leaf(share, [&v] { return Command(cmd::Usb{cmd::UsbShare{*parse_shared_entry(v.usb_share)}}); });
    auto* unshare = g->add_subcommand("unshare", "Stop sharing a device. One in use stays with its device until that "
                                                 "is done");
    unshare->add_option("device", v.usb_unshare, "IDs or bus ID, as shared")
        ->type_name("DEVICE")
        ->required()
        ->check(device_check);
    leaf(unshare, [&v] { return Command(cmd::Usb{cmd::UsbUnshare{*parse_shared_entry(v.usb_unshare)}}); });
    leaf(g->add_subcommand("list", "Show the USB devices and whether each is shared"),
         [] { return Command(cmd::Usb{cmd::UsbList{}}); });
    cli::add_help_subcommand(t->tree, g);
  }

  {
    auto* c = app.add_subcommand("run", "Serve requests until stopped");
    add_detach_grace(c, v.run.detach_grace);
    // Hidden: how long a transfer waits for its peer to move a byte.
    c->add_option("--transfer-idle", v.run.transfer_idle_secs)
        ->group("")
        ->check(CLI::Range(std::uint64_t(1), std::uint64_t(86400)));
    // Hidden: the pipe of quorvel-net, for a helper that serves another one.
    c->add_option("--net-pipe", v.run.net_pipe)->group("");
    // Hidden: a serial port offered besides those the system lists (a
    // pseudo-terminal, say); may be given more than once.
    c->add_option("--serial-port", v.run.serial_ports)->group("");
    // Hidden: where the kernel's sysfs is (a copy of the tree in tests).
    c->add_option("--sysfs", v.run.sysfs)->group("");
    // The options above write directly into v.run, so one that is absent keeps the initializer of
    // cmd::Run: 300 seconds of grace, 60 of transfer idle time, "/sys" for sysfs and no extra
    // serial ports.
    leaf(c, [&v] { return Command(v.run); });
  }

  {
    auto* c = app.add_subcommand("audit", "Show this machine's audit log: every request it served or refused");
    c->add_flag("--verify", v.audit.verify,
                "Check every record and the hash chain between them instead of printing them");
    // The "50" is help text only; the value used without the option is default_audit_tail, and the
    // two must agree. The limit of SIZE_MAX keeps a number that would not fit std::size_t from
    // reaching the field. 0 passes and makes print_audit_log start at the first line.
    c->add_option("--tail", v.audit.tail, "Show only the last N records (0 shows all)")
        ->type_name("TAIL")
        ->default_str("50")
        ->check(cli::decimal_unsigned(SIZE_MAX));
    leaf(c, [&v] { return Command(v.audit); });
  }

  {
    auto* g = cli::add_group(t->tree, app, "service", "Run the agent as a background service");
    auto* install = g->add_subcommand("install", "Install and start the service (per-user, or machine-wide with "
                                                 "--system)");
    // Bound to the install record and not to the one of `run`, so the value travels with the
    // ServiceInstall command.
    add_detach_grace(install, v.install.detach_grace);
    install->add_flag("--without-network", v.install.without_network,
                      "With --system: leave this computer without the network adapter, so its private address does "
                      "not answer");
    leaf(install, [&v] { return Command(cmd::Service{cmd::ServiceAction(v.install)}); });
    leaf(g->add_subcommand("uninstall", "Stop and remove the service"),
         [] { return Command(cmd::Service{cmd::ServiceAction(cmd::ServiceUninstall{})}); });
    leaf(g->add_subcommand("status", "Show whether the service is installed and running"),
         [] { return Command(cmd::Service{cmd::ServiceAction(cmd::ServiceStatus{})}); });
    cli::add_help_subcommand(t->tree, g);
  }

  // Hidden: the agent starts these itself, or they only refuse on this system.
  {
    auto* c = app.add_subcommand("screen-helper", "Shows the desktop to one client. The agent starts it and talks to "
                                                  "it over its standard input and output");
    // An empty group keeps a subcommand out of the help while it still parses like the others.
    c->group("");
    c->add_flag("--view-only", v.screen.view_only);
    v.o_monitor =
        c->add_option("--monitor", v.monitor)->type_name("MONITOR")->check(cli::decimal_unsigned(UINT32_MAX));
    // Without --monitor the command's monitor stays empty, so `--monitor 0` and no option at all
    // remain two different requests.
    leaf(c, [&v] {
      cmd::ScreenHelper out = v.screen;
      if (v.o_monitor->count()) out.monitor = v.monitor;
      return Command(out);
    });
  }
  {
    auto* c = app.add_subcommand("service-run", "Not used on this system, where the service runs `quorveld run`: it "
                                                "only ends with an error");
    c->group("");
    // The same name, limit and default as for `run`, but without a description, as the subcommand
    // is hidden.
    add_detach_grace(c, v.service_run.detach_grace, false);
    leaf(c, [&v] { return Command(v.service_run); });
  }
  {
    auto* c = app.add_subcommand("admin-files", "Serves one file request over standard input and output. The agent "
                                                "starts it with `sudo`");
    c->group("");
    leaf(c, [] { return Command(cmd::AdminFiles{}); });
  }
  {
    auto* c = app.add_subcommand("in-job", "Not used on this system, where the agent starts each command itself: it "
                                           "only ends with an error");
    c->group("");
    v.o_in_job_cwd = c->add_option("--cwd", v.in_job_cwd)->type_name("CWD");
    c->add_flag("--terminal", v.in_job.terminal);
    // Unlike as-account's, this value never begins with "-".
    c->add_option("--line", v.in_job.line)
        ->type_name("LINE")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // A value such as `-c` ends as a usage error in the words used for an unknown
              // argument. The --line of as-account has no such check, because there a leading "-"
              // is legitimate.
              return text.starts_with('-') ? "unexpected argument '" + text + "' found" : std::string();
            },
            ""));
    leaf(c, [&v] {
      cmd::InJob out = v.in_job;
      if (v.o_in_job_cwd->count()) out.cwd = v.in_job_cwd;
      return Command(out);
    });
  }
  {
    auto* c = app.add_subcommand("as-account", "Runs one command as the account the network chose for commands here. "
                                               "The agent starts it for each command");
    c->group("");
    c->add_option("--account", v.as_account.account)->type_name("ACCOUNT")->required();
    c->add_option("--name", v.as_account.name)->type_name("NAME")->required();
    // Inside as-account this is an option with a number of its own. CLI11 looks among a
    // subcommand's own options before it falls through to the parent, so `as-account --version 3`
    // sets 3 and does not print the program's version.
    c->add_option("--version", v.as_account.version)
        ->type_name("VERSION")
        ->default_str("0")
        ->check(cli::decimal_unsigned(UINT32_MAX));
    c->add_flag("--password", v.as_account.password);
    v.o_as_account_cwd = c->add_option("--cwd", v.as_account_cwd)->type_name("CWD");
    c->add_flag("--terminal", v.as_account.terminal);
    c->add_option("--line", v.as_account.line)->type_name("LINE")->required();
    // Account, name and line are required and already in the record; only the working directory
    // has to be told apart as given or absent.
    leaf(c, [&v] {
      cmd::AsAccount out = v.as_account;
      if (v.o_as_account_cwd->count()) out.cwd = v.as_account_cwd;
      return Command(out);
    });
  }

  cli::add_help_subcommand(t->tree, &app);
  return t;
}

// The value of as-account's --line may begin with "-": it is joined to its
// option before the parser sees it, which would take it for an option.
std::vector<std::string> with_line_values_joined(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool in_as_account = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Everything from "--" on is copied as it stands, with the "--" itself, since nothing after it
    // is an option. A `--line` there stays a separate argument.
    if (args[i] == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Set from the first "as-account" on and never cleared, as the options of a subcommand follow
    // its name. The --line of in-job therefore stays in two arguments.
    if (args[i] == "as-account") in_as_account = true;
    // `--line -c` becomes the single argument `--line=-c`, and the extra step of `i` keeps the
    // value from being copied a second time. It also means that a value of "--" is taken as the
    // value, not as the end of the options. A `--line` at the very end has nothing to join and
    // goes through unchanged, so the parser can report the missing value.
    if (in_as_account && args[i] == "--line" && i + 1 < args.size()) {
      out.push_back("--line=" + args[i + 1]);
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace

// Returns either a Cli with exit code 0, or no Cli and the status to end with, in which case the
// user has already been answered on `out` or `err`.
ParseOutcome parse_daemon_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Owns all that the options, the check and the readers refer to, so it has to live until the
  // chosen reader has returned.
  auto tree = daemon_command();
  // A ticket that cannot be read is a mistake in the command line, found
  // before anything is made; one on standard input ("-") is read when the
  // join runs.
  const auto check = [&v = tree->v] {
    // Nothing to check if another command was chosen, as the ticket is then just empty. A "-" in
    // either place also ends the check, because its text is not known yet.
    if (!v.c_join->parsed() || v.join.ticket == "-" || (v.o_join_key->count() && v.join_key == "-")) return;
    // An absent key is passed on as nullopt and not as an empty string, so parse_join_args can
    // tell one argument from two.
    auto key = v.o_join_key->count() ? std::optional<std::string>(v.join_key) : std::nullopt;
    // The parsed ticket is used only for this test; the command carries the texts. With two
    // arguments either may be at fault, so the message stands alone; with one it is put down to
    // TICKET.
    if (auto ticket = parse_join_args(v.join.ticket, key); !ticket)
      throw key ? CLI::ValidationError(ticket.error().text()) : CLI::ValidationError("TICKET", ticket.error().text());
  };
  const auto parsed = cli::parse_command_tree(tree->tree, with_line_values_joined(args), out, err, check);
  // The parser has already dealt with help, the version or an error, and its exit code is passed
  // on unchanged.
  if (!parsed.command) return {std::nullopt, parsed.exit_code};

  Cli cli;
  // Left empty if neither the option nor the variable gave a directory, so the caller can choose
  // one.
  if (tree->v.o_state_dir->count()) cli.state_dir = std::filesystem::path(tree->v.state_dir);
  cli.system = tree->v.system;
  // Compares addresses, so exactly the subcommand that was parsed is found. Its reader runs only
  // now, after all checks have passed, which is what lets the readers dereference their parses.
  for (auto& [leaf, read] : tree->leaves) {
    if (leaf == parsed.command) {
      cli.command = read();
      return {std::move(cli), 0};
    }
  }
  // Reached when the parsed command has no entry in `leaves`, which is treated like a missing
  // subcommand.
  return {std::nullopt, cli::report_usage_error(err, tree->tree.root->get_name(),
                                                "a subcommand is required but one was not provided")};
}

}  // namespace quorvel::daemon
