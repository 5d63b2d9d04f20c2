/*
 * Turns the relay's command line into a Cli, or into just an exit code when help, the version or
 * an error has been printed. CLI11 writes into local variables while it parses; afterwards the
 * options that were given are copied into the optional fields, so that "not given" stays distinct
 * from a default. Rules between options are declared up front and enforced by the parser, which is
 * why the code after it dereferences parsed addresses without a check.
 */
#include "relay/cli.hpp"

#include <CLI/CLI.hpp>

#include <fmt/core.h>

#include "base/usage_error.hpp"
#include "base/version.hpp"

namespace quorvel::relay {
namespace {

// An empty string tells CLI11 that the value is valid; any other text is the error shown. Options
// with this check can be parsed again later without failing.
const CLI::Validator socket_address(
    [](std::string& text) -> std::string {
      if (p2p::SocketAddr::parse(text)) return {};
      return "not a socket address (an IPv4 address and port, or an IPv6 address in brackets and port): " + text;
    },
    "");

}  // namespace

CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Quorvel relay server", "quorvel-relay");
  app.set_version_flag("-V,--version", fmt::format("quorvel-relay {}", version_text));
  // At most one subcommand; with none, the options describe the server to run.
  app.require_subcommand(0, 1);

  std::string hostname, acme_contact, cert, key, http_bind, state_dir;
  // These are the real defaults. The default_str calls below change just the help text, so the two
  // must be kept equal, and these must parse as socket addresses.
  std::string https_bind = "[::]:443", quic_bind = "[::]:7842";
  Cli cli;
  auto* o_hostname = app.add_option("--hostname", hostname,
                                    "Public host name of this relay (used for the certificate and printed URL)")
                         ->type_name("HOSTNAME");
  auto* o_acme = app.add_option("--acme-contact", acme_contact,
                                "Obtain the certificate from Let's Encrypt, registering with this contact e-mail")
                     ->type_name("ACME_CONTACT");
  auto* o_staging =
      app.add_flag("--acme-staging", cli.acme_staging,
                   "Use Let's Encrypt's staging server (for trying the setup; browsers will not trust it)");
  auto* o_cert = app.add_option("--cert", cert, "PEM certificate chain (instead of Let's Encrypt)")->type_name("CERT");
  auto* o_key = app.add_option("--key", key, "PEM private key for --cert")->type_name("KEY");
  auto* o_proxy = app.add_flag("--behind-proxy", cli.behind_proxy,
                               "Plain HTTP on 127.0.0.1:3340, for a reverse proxy or tunnel on this computer that "
                               "serves HTTPS for --hostname. Devices get no help finding direct paths, because that "
                               "needs UDP");
  app.add_flag("--open", cli.open, "Let any device on the internet use this relay, without an access key");
  auto* o_dev = app.add_flag("--dev", cli.dev,
                             "Plain HTTP without TLS, for local testing only. Devices must use an http:// relay URL");
  auto* o_http = app.add_option("--http-bind", http_bind,
                                "HTTP address (Let's Encrypt challenges and captive-portal checks; the relay itself "
                                "in --dev)")
                     ->type_name("HTTP_BIND")
                     ->check(socket_address);
  app.add_option("--https-bind", https_bind, "HTTPS address of the relay")
      ->type_name("HTTPS_BIND")
      ->default_str("[::]:443")
      ->check(socket_address);
  app.add_option("--quic-bind", quic_bind, "UDP address for QUIC address discovery, which helps devices hole-punch")
      ->type_name("QUIC_BIND")
      ->default_str("[::]:7842")
      ->check(socket_address);
  auto* o_state = app.add_option("--state-dir", state_dir, "Directory for access keys and cached certificates")
                      ->type_name("STATE_DIR")
                      ->envname("QUORVEL_RELAY_DIR");

  // CLI11 applies excludes in both directions, but needs in one, so --cert and --key each name the
  // other.
  o_acme->excludes(o_cert)->excludes(o_dev);
  o_staging->needs(o_acme);
  o_cert->needs(o_key)->excludes(o_dev);
  o_key->needs(o_cert);
  // --acme-staging and --key are ruled out as well, because they need --acme-contact and --cert.
  o_proxy->needs(o_hostname)->excludes(o_acme)->excludes(o_cert)->excludes(o_dev);

  CheckCommand check;
  auto* c_check = app.add_subcommand(
      "check", "Check from this computer that a relay answers and lets devices in with its key, as a device of the "
               "network would");
  c_check->add_option("relay", check.relay,
                      "The relay with its access key, as the relay printed it: 'https://relay.example.net/#key'")
      ->type_name("RELAY")
      ->required();
  c_check->add_option("--wait", check.wait_secs, "How long to wait, in seconds")->type_name("WAIT")->default_val(15);
  std::vector<std::string> help_for;
  auto* c_help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  c_help->add_option("subcommand", help_for)->type_name("SUBCOMMAND");

  // CLI11 takes a vector of arguments last word first: "check", "--wait", "5" is passed as "5",
  // "--wait", "check".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // A subcommand counts only as the first word: after any option of the
    // server it is a stray argument.
    if ((c_check->parsed() || c_help->parsed()) && (args.empty() || (args[0] != "check" && args[0] != "help")))
      throw CLI::ExtrasError(std::vector<std::string>{c_check->parsed() ? "check" : "help"});
  } catch (const CLI::Success& e) {
    // Help and version requests arrive as exceptions too. Success derives from ParseError, so it
    // must be caught first, or --help would be reported as a usage error.
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, cli::report_usage_error(err, cli::chosen_command(app), cli::parse_error_text(e, app))};
  }
  if (c_help->parsed()) {
    // Any other word after help, or none, gets the main help.
    if (!help_for.empty() && help_for[0] == "check") {
      out << c_check->help();
    } else {
      out << app.help();
    }
    return {std::nullopt, 0};
  }
  if (c_check->parsed()) cli.check = check;
  if (o_hostname->count()) cli.hostname = hostname;
  if (o_acme->count()) cli.acme_contact = acme_contact;
  if (o_cert->count()) cli.cert = cert;
  if (o_key->count()) cli.key = key;
  // The validator has accepted this text, so parse has a value. The two addresses below are either
  // checked in the same way or still the defaults.
  if (o_http->count()) cli.http_bind = *p2p::SocketAddr::parse(http_bind);
  cli.https_bind = *p2p::SocketAddr::parse(https_bind);
  cli.quic_bind = *p2p::SocketAddr::parse(quic_bind);
  // The value may come from QUORVEL_RELAY_DIR instead of the option; with neither, state_dir stays
  // unset for the caller to decide.
  if (o_state->count() || !state_dir.empty()) cli.state_dir = state_dir;
  return {std::move(cli), 0};
}

}  // namespace quorvel::relay
