// The command line: exit statuses and streams of help, version and usage
// errors, and the values the commands get.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "control/cli/cli_tree.hpp"

namespace quorvel::control {
namespace {

// One parser run: its outcome and everything it wrote to each stream, kept apart so that a test
// can tell which one was used.
struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// Puts a program path in front, as in a real argument vector, so the tests list only what a user
// types after the program's name. The streams are copied out after the parser has returned, when
// all its text is in them.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/quorvel-control");
  std::ostringstream out, err;
  Parsed p;
  p.outcome = parse_control_cli(args, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Parses arguments that should yield command T and returns a copy of it. EXPECT is used because
// ASSERT cannot return from a function with a value; on a refused line or another command the test
// is marked failed and goes on with a default T, so T must be default constructible.
template <class T>
T command_of(const std::vector<std::string>& args) {
  auto p = parse(args);
  EXPECT_TRUE(p.outcome.cli) << p.err;
  if (!p.outcome.cli) return T{};
  const T* c = std::get_if<T>(&p.outcome.cli->command);
  EXPECT_NE(c, nullptr);
  return c ? *c : T{};
}

// Keeps the caller's environment out of the results, since options fall back to these variables.
// With QUORVEL_SMTP_PASSWORD set, for example, `email set` without --smtp-password would parse,
// while the status table expects it to be refused. A test of another variable the parser reads
// needs that name in the list too.
class CliEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QUORVEL_CONTROL_DIR", "QUORVEL_SERVICE", "QUORVEL_RELEASE_KEY", "QUORVEL_SMTP_PASSWORD",
                          "QUORVEL_SSO_CLIENT_SECRET"})
      ::unsetenv(v);
  }
  // Clears again afterwards, so that values a test sets do not reach later tests in the same
  // process.
  void TearDown() override { SetUp(); }
};

// One row of the table: the arguments, the expected status, the stream that answers, and a piece
// of text that must occur in it.
struct StatusCase {
  std::vector<std::string> args;
  int status;
  // Where the parser answers: 'o' standard output, 'e' standard error, '-' nowhere (a command to run).
  char stream;
  std::string contains;
};

TEST_F(CliEnv, ExitStatusesAndStreams) {
  // 2^64, one more than an unsigned 64-bit number can hold. The last row passes
  // 18446744073709551615, the largest that fits, and expects it to be accepted, so both sides of
  // the limit are covered.
  const std::string too_big = "18446744073709551616";
  const std::vector<StatusCase> cases = {
      {{}, 2, 'e', "Usage"},
      {{"--version"}, 0, 'o', "quorvel-control 0.5.0-beta (build 314)\n"},
      {{"-V"}, 0, 'o', "0.5.0-beta (build 314)"},
      {{"--help"}, 0, 'o', "Serve devices until interrupted"},
      {{"help"}, 0, 'o', "Manage join keys"},
      {{"key", "help", "create"}, 0, 'o', "Lifetime such as 30m"},
      {{"key", "create", "--help"}, 0, 'o', "Enrol agents"},
      {{"key"}, 2, 'e', "Create a join ticket for a network"},
      {{"relay"}, 2, 'e', "list"},
      {{"relay", "--help"}, 0, 'o', "Choose the relays every network uses (there are none until you set them)"},
      {{"--state-dir", "/x"}, 2, 'e', "subcommand"},
      {{"bogus"}, 2, 'e', "bogus"},
      {{"relay", "set", "--fallback", "https://r.example.net"}, 2, 'e', "--network"},
      {{"relay", "set"}, 2, 'e', "URLS is required"},
      {{"key", "create", "n", "--admin", "--agent"}, 2, 'e', "--agent"},
      {{"key", "create", "n", "--admin", "--reusable"}, 2, 'e', "--reusable"},
      {{"network", "create", "n", "--default-policy", "open"}, 2, 'e', "admin-only"},
      {{"update", "publish", "f", "--target", "t", "--build", "-1", "--service", "s", "--key", "k"}, 2, 'e', "build"},
      {{"update", "publish", "f", "--target", "t", "--build", "x", "--service", "s", "--key", "k"}, 2, 'e', "build"},
      {{"update", "publish", "f", "--target", "t", "--build", too_big, "--service", "s", "--key", "k"},
       2,
       'e',
       "build"},
      {{"update", "promote", "--build", "12", "--service", "s"}, 2, 'e', "--key"},
      {{"sso", "set", "n", "--issuer", "i", "--client-id", "c", "--redirect-port", "65536"}, 2, 'e', "redirect-port"},
      {{"sso", "set", "n", "--issuer", "i"}, 2, 'e', "client-id"},
      {{"sso", "show"}, 2, 'e', "NETWORK is required"},
      {{"email", "set"}, 2, 'e', "--smtp-host"},
      {{"email", "set", "--smtp-host", "h", "--smtp-user", "u", "--from", "f"}, 2, 'e', "smtp-password"},
      {{"email", "set", "--log-codes", "--smtp-host", "h", "--smtp-user", "u", "--smtp-password", "p", "--from", "f"},
       2,
       'e',
       "--log-codes"},
      {{"email", "set", "--log-codes", "--open", "--allow", "x"}, 2, 'e', "--open"},
      {{"email", "show", "extra"}, 2, 'e', "extra"},
      {{"network", "create", "caf\xff"}, 2, 'e', "UTF-8"},
      {{"approve", "n"}, 2, 'e', "DEVICE is required"},
      {{"--state-dir", "/tmp/\xff", "id"}, 0, '-', ""},
      {{"run", "--state-dir", "/x"}, 0, '-', ""},
      {{"email", "set", "--log-codes"}, 0, '-', ""},
      {{"update", "publish", "f", "--target", "anything at all", "--build", "18446744073709551615", "--service", "s",
        "--key", "k"},
       0,
       '-',
       ""},
  };
  for (const auto& c : cases) {
    // The arguments become the trace text, so a failure inside the loop names the row it belongs
    // to.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto p = parse(c.args);
    // A command is present exactly in the '-' rows; help, version and usage errors must leave none
    // to run.
    EXPECT_EQ(p.outcome.cli.has_value(), c.stream == '-');
    // The exit code is compared only where the parser itself ended the program, so the 0 in the
    // '-' rows is not checked.
    if (!p.outcome.cli) {
      EXPECT_EQ(p.outcome.exit_code, c.status);
    }
    // Besides finding the text on the expected stream, each branch requires the other stream to be
    // empty: a usage error that also wrote to standard output would fail.
    if (c.stream == 'o') {
      EXPECT_NE(p.out.find(c.contains), std::string::npos) << p.out;
      EXPECT_EQ(p.err, "");
    } else if (c.stream == 'e') {
      EXPECT_NE(p.err.find(c.contains), std::string::npos) << p.err;
      EXPECT_EQ(p.out, "");
    } else {
      // Joined so that one comparison shows both streams are empty.
      EXPECT_EQ(p.out + p.err, "");
    }
  }
}

TEST_F(CliEnv, DefaultsAndFlagsReachTheCommands) {
  const auto nc = command_of<cmd::NetworkCreate>({"network", "create", "n"});
  EXPECT_EQ(nc.name, "n");
  EXPECT_EQ(nc.default_policy, DefaultPolicy::AdminOnly);
  EXPECT_FALSE(nc.deny_by_default);
  EXPECT_FALSE(nc.admin);
  EXPECT_FALSE(nc.domain);

  // The two options are independent: denying by default does not change the chosen policy, and
  // both values arrive as given.
  const auto both =
      command_of<cmd::NetworkCreate>({"network", "create", "n", "--deny-by-default", "--default-policy", "allow-all"});
  EXPECT_TRUE(both.deny_by_default);
  EXPECT_EQ(both.default_policy, DefaultPolicy::AllowAll);

  // The last argument is optional. Leaving it out gives an empty optional, which the command can
  // tell apart from a name.
  EXPECT_FALSE(command_of<cmd::NetworkDomain>({"network", "domain", "n"}).to);
  EXPECT_EQ(command_of<cmd::NetworkDomain>({"network", "domain", "n", "office"}).to, "office");

  // The lifetime reaches the command as text, here the default "24h"; the parser does not turn it
  // into a duration.
  const auto key = command_of<cmd::KeyCreate>({"key", "create", "n"});
  EXPECT_EQ(key.ttl, "24h");
  EXPECT_FALSE(key.agent || key.admin || key.reusable);

  // Repeated --allow options add up in the order given. The names are deliberately out of
  // alphabetical order, so sorting them would fail the test. The port keeps its default even
  // though no mail host is named.
  const auto email = command_of<cmd::EmailSet>({"email", "set", "--log-codes", "--allow", "b.org", "--allow", "a.org"});
  EXPECT_EQ(email.smtp_port, 465);
  EXPECT_FALSE(email.smtp_host || email.smtp_user || email.smtp_password || email.from);
  EXPECT_FALSE(email.open);
  EXPECT_EQ(email.allow, (std::vector<std::string>{"b.org", "a.org"}));

  // The option --allow-unverified-missing fills the field allow_unverified_email. A redirect port
  // left out arrives as 0, the value `sso show` prints as any port.
  const auto sso = command_of<cmd::SsoSet>(
      {"sso", "set", "n", "--issuer", "i", "--client-id", "c", "--allow-unverified-missing", "--insecure-http"});
  EXPECT_EQ(sso.redirect_port, 0);
  EXPECT_TRUE(sso.allow_unverified_email);
  EXPECT_TRUE(sso.insecure_http);
  EXPECT_FALSE(sso.client_secret);
  EXPECT_TRUE(sso.domains.empty() && sso.allowed_tenants.empty());
  EXPECT_EQ(command_of<cmd::SsoSet>({"sso", "set", "n", "--issuer", "i", "--client-id", "c", "--redirect-port", "8400"})
                .redirect_port,
            8400);

  // The URLs are a list of positional arguments that ends at the next option: two of them arrive,
  // and "o" goes to the network instead of becoming a third.
  const auto relay = command_of<cmd::RelaySet>({"relay", "set", "https://a.example.net", "http://b", "--network", "o"});
  EXPECT_EQ(relay.urls.size(), 2u);
  EXPECT_EQ(relay.network, "o");

  // --state-dir is also accepted after the subcommand and does not use up a positional argument.
  // The second check, without the option, relies on the fixture having cleared
  // QUORVEL_CONTROL_DIR.
  auto p = parse({"approve", "--state-dir", "/srv/qc", "office", "nas"});
  ASSERT_TRUE(p.outcome.cli);
  EXPECT_EQ(p.outcome.cli->state_dir, std::filesystem::path("/srv/qc"));
  EXPECT_FALSE(parse({"id"}).outcome.cli->state_dir);
}

TEST_F(CliEnv, SecretsComeFromTheEnvironmentAndStayOutOfHelp) {
  ::setenv("QUORVEL_SERVICE", "qvjticket", 1);
  ::setenv("QUORVEL_RELEASE_KEY", "topsecretkeyvalue", 1);
  ::setenv("QUORVEL_SMTP_PASSWORD", "mailpassword", 1);
  ::setenv("QUORVEL_SSO_CLIENT_SECRET", "clientsecret", 1);
  ::setenv("QUORVEL_CONTROL_DIR", "/srv/control-state", 1);

  // Neither --service nor --key is given, so parsing succeeds only if the environment fills both.
  const auto pub =
      command_of<cmd::UpdatePublish>({"update", "publish", "f", "--target", "linux-x86_64", "--build", "12"});
  EXPECT_EQ(pub.service, "qvjticket");
  EXPECT_EQ(pub.key, "topsecretkeyvalue");
  EXPECT_EQ(command_of<cmd::EmailSet>({"email", "set", "--smtp-host", "h", "--smtp-user", "u", "--from", "f"})
                .smtp_password,
            "mailpassword");
  EXPECT_EQ(command_of<cmd::SsoSet>({"sso", "set", "n", "--issuer", "i", "--client-id", "c"}).client_secret,
            "clientsecret");
  EXPECT_EQ(parse({"id"}).outcome.cli->state_dir, std::filesystem::path("/srv/control-state"));

  // Asked for while the variables are still set, since only then could a help text that shows
  // current values give one away.
  const auto help = parse({"update", "publish", "--help"}).out + parse({"email", "set", "--help"}).out +
                    parse({"sso", "set", "--help"}).out;
  // Help must name each variable so that users can find it, while the loop after this one requires
  // that its value stays out.
  for (const char* name :
       {"QUORVEL_SERVICE", "QUORVEL_RELEASE_KEY", "QUORVEL_SMTP_PASSWORD", "QUORVEL_SSO_CLIENT_SECRET"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  for (const char* secret : {"qvjticket", "topsecretkeyvalue", "mailpassword", "clientsecret"})
    EXPECT_EQ(help.find(secret), std::string::npos) << secret;
  // The state directory is no secret, so its value from the environment does appear in the help.
  EXPECT_NE(parse({"--help"}).out.find("/srv/control-state"), std::string::npos);
  // No relays are built in, so no help may promise public ones.
  for (const auto& words : {std::vector<std::string>{"relay", "--help"}, {"relay", "clear", "--help"}, {"--help"}})
    EXPECT_EQ(parse(words).out.find("public"), std::string::npos) << words[0] << " " << words.back();
  // Hidden options are accepted but not listed.
  EXPECT_EQ(parse({"sso", "set", "--help"}).out.find("insecure-http"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::control
