// quorvel-relay's own parts: command line, access keys, configuration modes,
// the statistics filter, and the program itself against a running relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/command.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/programs.hpp"
#include "base/tests/test_authority.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/netns.hpp"
#include "relay/acme.hpp"
#include "relay/access_keys.hpp"
#include "relay/cli.hpp"
#include "relay/config.hpp"
#include "relay/stats.hpp"
#include "relay/tests/running_relay.hpp"

namespace quorvel::relay {
namespace {

using namespace tests;

// Both streams are local and dropped, so usage and help texts stay out of the test's output and
// callers judge the outcome alone: a set `cli` when the arguments were accepted, otherwise
// `exit_code`.
CliOutcome parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  return parse_cli(args, out, err);
}

TEST(RelayCommandLine, RulesBetweenOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: parsed
  };
  // These rows cover what the parser itself decides. A lone --key, or a port without an address
  // such as "443", ends with status 2. A missing --hostname does pass the parser in most modes and
  // is refused later by build_relay_config, so that rule is tested in RelayConfig; --behind-proxy
  // without a host name is refused right here.
  const Case cases[] = {
      {{"--dev", "check", "http://localhost:3340/"}, 2},
      {{"check"}, 2},
      {{"check", "https://r.example.net/#k", "--wait", "0"}, -1},
      {{"--key", "k.pem"}, 2},
      {{"--cert", "c.pem"}, 2},
      {{"--acme-staging"}, 2},
      {{"--cert", "c.pem", "--key", "k.pem", "--dev"}, 2},
      {{"--acme-contact", "a@example.net", "--cert", "c.pem", "--key", "k.pem"}, 2},
      {{"--behind-proxy"}, 2},
      {{"--behind-proxy", "--hostname", "r.example.net", "--open"}, -1},
      {{"--https-bind", "0.0.0.0:8443", "--quic-bind", "[::1]:7842"}, -1},
      {{"--https-bind", "443"}, 2},
      {{"--no-such-option"}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"help", "check"}, 0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // A negative code in the table stands for acceptance, where the outcome must carry a parsed
    // `cli`. For 0 and 2 `cli` must be empty, so help and version requests end the program just as
    // errors do, with another status.
    if (c.exit_code < 0) {
      EXPECT_TRUE(r.cli) << line;
    } else {
      EXPECT_FALSE(r.cli) << line;
      EXPECT_EQ(r.exit_code, c.exit_code) << line;
    }
  }
  // An explicit 0 has to survive as 0 and not be taken for "not given", which would turn into the
  // default of 15 seconds checked below.
  auto check = parse({"check", "https://r.example.net/#k", "--wait", "0"});
  ASSERT_TRUE(check.cli && check.cli->check);
  EXPECT_EQ(check.cli->check->wait_secs, 0u);
  EXPECT_EQ(parse({"check", "x"}).cli->check->wait_secs, 15u);
  // No arguments at all still parse. The default addresses are filled in here, while `http_bind`
  // stays empty because its default depends on the mode, which build_relay_config works out.
  auto defaults = parse({});
  ASSERT_TRUE(defaults.cli);
  EXPECT_EQ(defaults.cli->https_bind.text(), "[::]:443");
  EXPECT_EQ(defaults.cli->quic_bind.text(), "[::]:7842");
  EXPECT_FALSE(defaults.cli->http_bind);

  ::setenv("QUORVEL_RELAY_DIR", "/from/env", 1);
  EXPECT_EQ(parse({"--dev"}).cli->state_dir, fs::path("/from/env"));
  // The option wins over the environment variable, which is still set at this point.
  EXPECT_EQ(parse({"--dev", "--state-dir", "/given"}).cli->state_dir, fs::path("/given"));
  ::unsetenv("QUORVEL_RELAY_DIR");
  // With the variable gone the folder is empty again, so the parser reads the environment at each
  // call and keeps nothing from the calls above.
  EXPECT_FALSE(parse({"--dev"}).cli->state_dir);
}

TEST(RelayAccessKeys, FileIsMadeOnceAndReadStrictly) {
  TempDir dir;
  // The "state" folder does not exist yet: the first load has to make the folder, the key and the
  // file, and return the new key as if it had been read.
  auto first = load_access_keys(dir.path / "state");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  const auto& key = first->front();
  // The alphabet checked next has 32 characters, so each one carries 5 bits and 52 of them have
  // room for 260.
  EXPECT_EQ(key.size(), 52u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  const auto file = dir.path / "state" / "access-keys";
  // The file holds the key and one line end. Tests further down rely on this when they cut the
  // last character off the text to get the key.
  EXPECT_EQ(read_text(file), key + "\n");
  // The mask leaves out everything but the permission bits, which must be exactly 0600, as the
  // file holds the relay's secret.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*load_access_keys(dir.path / "state"), *first) << "the same key at the next start";

  const auto path = file.string();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The limit is tested from both sides: "abcdefghij123456789" has 19 characters and is refused,
  // one more digit makes 20 and passes. The text with a hyphen also has 20, so its character is
  // what is refused. A comment counts only on a line of its own; after a key it spoils the line.
  // Spaces and CRLF ends around a key are dropped. A file with nothing but comments and blanks is
  // an error and does not count as missing, so no new key is made.
  const Case cases[] = {
      {"# only\n\n   \n", path + " holds no access key; delete the file to get a new one"},
      {"abcdefghij123456789\n", "access keys in " + path + " must be at least 20 letters and digits"},
      {"abcdefghij1234567890\n", ""},
      {"abcdefghij12345678-0\n", "access keys in " + path + " must be at least 20 letters and digits"},
      {"abcdefghij1234567890 # the office\n", "access keys in " + path + " must be at least 20 letters and digits"},
      {"  # comment\r\n  abcdefghij1234567890  \r\nSECONDkey12345678901\r\n", ""},
      {"\xff\xfe not text", "reading " + path + ": the file is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto r = load_access_keys(dir.path / "state");
    if (c.error.empty()) {
      // The error is read only when the expectation fails, since gtest evaluates what is streamed
      // to it in the failing branch alone; an accepted result has no error to read.
      EXPECT_TRUE(r) << c.text << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(read_text(file), c.text) << "never rewritten";
    }
  }
  // The loop's last case left text that is not UTF-8 in the file, so the accepted two-key text is
  // written again for the checks of its content.
  write_text(file, "  # comment\r\n  abcdefghij1234567890  \r\nSECONDkey12345678901\r\n");
  const auto keys = *load_access_keys(dir.path / "state");
  // Keys come back in file order, trimmed and with their case kept. The access check below depends
  // on the case.
  EXPECT_EQ(keys, (std::vector<std::string>{"abcdefghij1234567890", "SECONDkey12345678901"}));
  const KeyAccess access(keys);
  EXPECT_TRUE(access.check(std::string_view("SECONDkey12345678901")).allowed);
  // The three refusals are no token, an empty token, and a real key in the wrong case. They get
  // the same reason, so the answer does not tell a device how close it was.
  for (auto token : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                     std::optional<std::string_view>("secondkey12345678901")}) {
    auto d = access.check(token);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason, "this relay needs its network's access key");
  }
  // The debug text gives the number of keys and never the keys, so it can go to a log.
  EXPECT_EQ(access.debug_text(), "KeyAccess(2 keys)");
}

// What someone else could have put in the relay's folder is no key of the
// relay's: a link (to a file of any owner), a file of another user, one that
// anybody may write to. Each is refused at start-up and left as it is.
TEST(RelayAccessKeys, FilesSomeoneElseCouldHavePutThereAreRefused) {
  TempDir dir;
  const auto state = dir.path / "state";
  fs::create_directories(state);
  const auto file = state / "access-keys";
  const auto elsewhere = dir.path / "their-keys";
  // The file behind the link holds a well-formed key, so the link itself is what gets it refused,
  // not the content.
  write_text(elsewhere, "abcdefghij1234567890\n");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // The lambdas capture the paths by reference and run later, one at a time, after the loop has
  // cleared the place. Each case therefore starts from an empty folder and builds one kind of
  // unsuitable file.
  std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(elsewhere, file); }, file.string() + " is not safe to use: it is a link, not a file"},
      {"writable by anybody",
       [&] {
         write_text(file, "abcdefghij1234567890\n");
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       },
       file.string() + " is not safe to use: other users can write to it"},
  };
  // Giving a file to another user takes root, so this case joins the table only when the test runs
  // as root.
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [&] {
                       write_text(file, "abcdefghij1234567890\n");
                       // A failing ASSERT returns from the lambda alone, not from the test; the
                       // loop then goes on to load the file and compares the error text.
                       ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
                     },
                     file.string() + " is not safe to use: it belongs to another user (uid 4242)"});
  for (const auto& c : cases) {
    // Removing a link takes away the link and leaves its target. On the first pass there is no
    // file, which fs::remove reports by its result and not as an error.
    fs::remove(file);
    c.make();
    auto r = load_access_keys(state);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // For the link this reads through to the target, so it also shows that the other file was not
    // overwritten by way of the link.
    EXPECT_EQ(read_text(file), "abcdefghij1234567890\n") << c.name << ": never replaced";
  }
}

TEST(RelayConfig, ModesAndAddressTexts) {
  TempDir dir;
  const auto state = dir.path.string();
  auto dev = build_relay_config(*parse({"--dev", "--state-dir", state}).cli);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->address_text, "http://localhost:3340");
  EXPECT_FALSE(dev->server.access);
  EXPECT_FALSE(dev->server.discovery_bind);
  // The state folder was given on the command line and is still empty, so dev mode must not create
  // keys, certificates or a lock there.
  EXPECT_TRUE(fs::is_empty(dir.path)) << "no files in dev mode";
  // Without --hostname, "localhost" only where that name reaches the listener.
  const std::pair<std::string, std::string> dev_binds[] = {
      {"[::1]:9000", "http://localhost:9000"},
      {"127.0.0.1:13340", "http://localhost:13340"},
      {"[::]:13340", "http://localhost:13340"},
      {"198.18.0.1:13340", "http://198.18.0.1:13340"},
      {"127.0.0.2:13340", "http://127.0.0.2:13340"},
      {"[2001:db8::5]:13340", "http://[2001:db8::5]:13340"},
  };
  for (const auto& [bind, text] : dev_binds)
    EXPECT_EQ(build_relay_config(*parse({"--dev", "--http-bind", bind}).cli)->address_text, text) << bind;
  // A given host name replaces the address, but the port still comes from --http-bind.
  EXPECT_EQ(build_relay_config(*parse({"--dev", "--hostname", "box.lan", "--http-bind", "198.18.0.1:13340"}).cli)
                ->address_text,
            "http://box.lan:13340");

  // The two errors come in a fixed order: the host name is asked for first, and once it is there,
  // the choice of a certificate.
  EXPECT_EQ(build_relay_config(*parse({}).cli).error().text(),
            "give the relay's public --hostname (or use --dev for a local test relay)");
  EXPECT_EQ(build_relay_config(*parse({"--hostname", "r.example.net"}).cli).error().text(),
            "choose a certificate: --acme-contact <email> for Let's Encrypt, --cert and --key, or --behind-proxy");

  auto proxy = build_relay_config(*parse({"--hostname", "r.example.net", "--behind-proxy", "--state-dir", state}).cli);
  ASSERT_TRUE(proxy) << proxy.error().text();
  const auto key = read_text(dir.path / "access-keys");
  // The address carries the key after '#', without the line end of the file. It names no port
  // although the relay itself listens on 3340, since devices reach the proxy on the standard HTTPS
  // port.
  EXPECT_EQ(proxy->address_text, "https://r.example.net/#" + key.substr(0, key.size() - 1));
  EXPECT_EQ(proxy->server.http_bind.text(), "127.0.0.1:3340");
  EXPECT_TRUE(proxy->server.access);
  // A configuration that keeps keys holds its folder; the next one waits its turn.
  EXPECT_TRUE(proxy->state_lock.held());
  // The first configuration is still alive, so the folder is taken. The lock holds even against
  // the same process, which is why the error names this test's own process id.
  EXPECT_EQ(build_relay_config(*parse({"--hostname", "r.example.net", "--behind-proxy", "--state-dir", state}).cli)
                .error()
                .text(),
            "quorvel-relay is already running with the state folder " + state + " (process " +
                std::to_string(::getpid()) + ")");
  // Assigning an empty lock lets go of the folder; without this, configurations below that keep
  // keys in it would be refused as "already running".
  proxy->state_lock = InstanceLock();
  // With --open there is no key in the address and no access check, although the key file from the
  // step above is still in the folder. `open` stays alive while `own` is built on the same folder
  // below, so the test also relies on an open configuration not holding it.
  auto open = build_relay_config(
      *parse({"--hostname", "r.example.net", "--behind-proxy", "--open", "--state-dir", state}).cli);
  EXPECT_EQ(open->address_text, "https://r.example.net");
  EXPECT_FALSE(open->server.access);

  const auto d = dir.path.string();
  quorvel::testing::require_program("openssl", "openssl");
  // This makes a matching pair, a.key and a.pem, and an unrelated b.key of the same type, so that
  // the mismatch test below differs in the key alone and not in the algorithm.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                         "/CN=r.example.net -keyout " + d + "/a.key -out " + d + "/a.pem >/dev/null 2>&1 && "
                         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d +
                         "/b.key >/dev/null 2>&1").c_str()),
            0);
  auto cert = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--hostname", "r.example.net", "--cert", d + "/a.pem", "--key", d + "/a.key",
                                     "--state-dir", state};
    args.insert(args.end(), more.begin(), more.end());
    return build_relay_config(*parse(args).cli);
  };
  auto own = cert({"--https-bind", "0.0.0.0:8443"});
  ASSERT_TRUE(own) << own.error().text();
  // A port other than 443 has to appear in the address, or devices would go to the wrong place;
  // with the default port, checked below, it is left out.
  EXPECT_TRUE(own->address_text.starts_with("https://r.example.net:8443/#"));
  // The plain HTTP listener takes its IP address from --https-bind and port 80, while address
  // discovery keeps its own default on all addresses.
  EXPECT_EQ(own->server.http_bind.text(), "0.0.0.0:80");
  EXPECT_EQ(own->server.discovery_bind->text(), "[::]:7842");
  // The folder is released here because the next call needs its keys again.
  own->state_lock = InstanceLock();
  EXPECT_TRUE(cert({})->address_text.starts_with("https://r.example.net/#"));
  EXPECT_EQ(cert({"--open"})->address_text, "https://r.example.net");

  auto mismatch = build_relay_config(*parse({"--hostname", "h", "--cert", d + "/a.pem", "--key", d + "/b.key"}).cli);
  EXPECT_TRUE(mismatch.error().text().starts_with("certificate and key do not match: ")) << mismatch.error().text();
  // The certificate file is given as the key file too. It holds no private key, so the failure
  // comes while reading the key, before there is a pair to compare.
  auto only_certs = build_relay_config(*parse({"--hostname", "h", "--cert", d + "/a.pem", "--key", d + "/a.pem"}).cli);
  EXPECT_TRUE(only_certs.error().text().starts_with("reading private key " + d + "/a.pem: "));
}

TEST(RelayStats, ConnectionEndsAreCountedNotShown) {
  namespace r = p2p::relay;
  // The counters belong to the whole process. Taking them once empties them of whatever earlier
  // tests in the same run have counted.
  take_hourly_stats();
  struct Case {
    std::string_view target;
    std::string text;
    bool shown;
  };
  const std::string device_end = std::string(r::device_ended_text) + ": 1a2b: the device closed the connection";
  const std::string unused_end =
      std::string(r::unused_ended_text) + ": 192.0.2.1:5000: did not reach established state in time";
  // A line is hidden and counted only when both its module and its text fit. The first four rows
  // do, three for devices and one unused, which gives the 3 and 1 expected below; the last four
  // are shown and must not be counted.
  const Case cases[] = {
      {r::client_log_target, device_end, false},
      {r::client_log_target, device_end, false},
      {r::client_log_target, device_end, false},
      {r::http_log_target, unused_end, false},
      {r::http_log_target, device_end, true},   // the wrong module
      {r::client_log_target, unused_end, true},
      {r::server_log_target, "relay serving HTTP on 0.0.0.0:80", true},
      {"quorvel_relay", device_end, true},
  };
  // The filter counts as it decides, so calling it twice for one line would make the totals wrong.
  // EXPECT_EQ evaluates its arguments once.
  for (const auto& c : cases) EXPECT_EQ(relay_log_filter(c.target, c.text), c.shown) << c.target << " " << c.text;
  EXPECT_EQ(take_hourly_stats(),
            "in the last hour: 3 device connections ended, and 1 connections ended unused (idle connections of a "
            "proxy, or clients that never asked for the relay)");
  // Taking the numbers also reset them, and an hour without ends gives no text at all, not one
  // with zeros.
  EXPECT_FALSE(take_hourly_stats()) << "nothing for a quiet hour";
}


TEST(RelayProgram, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;  // standard error begins with this
  };
  // Status 2 is for arguments the parser refuses, 1 for a failure after parsing. Where `err_start`
  // is empty the text is not checked, since every string starts with the empty one. The address
  // with spaces around it shows that `check` trims its argument, and that a bare '#' counts as a
  // forgotten key. The last row waits 0 seconds, so an address without a relay fails quickly.
  const Case cases[] = {
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--cert", "c.pem"}, 2, ""},
      {{"--dev", "check", "http://localhost:3340/"}, 2, ""},
      {{"check"}, 2, ""},
      {{}, 1, "Error: give the relay's public --hostname (or use --dev for a local test relay)\n"},
      {{"--hostname", "r.example.net"}, 1, "Error: choose a certificate: "},
      {{"check", " https://r.example.net/# "},
       1,
       "Error: the access key after # is missing in the relay https://r.example.net/\n"},
      {{"check", "http://r.example.net/#key"},
       1,
       "Error: relay http://r.example.net/ has an access key, so it needs an https:// address\n"},
      {{"check", "http://127.0.0.1:1/", "--wait", "0"},
       1,
       "Error: relay http://127.0.0.1:1/ does not answer, or wants a key (waited 0s)\n"},
  };
  for (const auto& c : cases) {
    auto r = relay_command(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << line << r.err;
  }
  EXPECT_EQ(relay_command({"--version"}).out, "quorvel-relay 0.5.0-beta (build 314)\n");
  const auto help = relay_command({"--help"}).out;
  for (auto word : {"--hostname HOSTNAME", "--https-bind HTTPS_BIND", "[::]:443", "QUORVEL_RELAY_DIR", "check"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// Access keys and certificates live in the state folder: one relay uses it
// at a time, and a second start says which process has it.
TEST(RelayProgram, OneRelayAStateFolder) {
  TempDir dir;
  const auto state = (dir.path / "state").string();
  // Each call gets a port of its own, so that the second relay can fail over the folder only and
  // not over a port already in use.
  auto keyed = [&](std::uint16_t port) {
    return std::vector<std::string>{"--hostname", "localhost", "--behind-proxy", "--http-bind",
                                    "127.0.0.1:" + std::to_string(port), "--state-dir", state};
  };
  RunningRelay first(keyed(free_tcp_port()), dir.path);
  // This also waits for the first relay: until it is up and holds the folder, the second start
  // would be a race between the two.
  ASSERT_NE(first.started().find("use it with:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = relay_command(keyed(free_tcp_port()));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: quorvel-relay is already running with the state folder " + state + " (process " +
                            std::to_string(first.pid()) + ")\n");
  // A dev relay keeps nothing there, so it runs beside.
  fs::create_directory(dir.path / "dev");
  // The dev relay is given the same state folder as the running one, which is the point of the
  // check. Its working folder is separate, as a relay's output goes to relay.out there and the two
  // would share that file.
  RunningRelay dev({"--dev", "--http-bind", "127.0.0.1:" + std::to_string(free_tcp_port()), "--state-dir", state},
                   dir.path / "dev");
  EXPECT_NE(dev.started().find("use it with:"), std::string::npos);
  EXPECT_EQ(dev.stop(), 0);
  EXPECT_EQ(first.stop(), 0);
}

TEST(RelayProgram, CheckAgainstRunningRelays) {
  TempDir dir;
  // One port serves both blocks. The first relay is stopped and destroyed at the end of its block,
  // so the second can listen there.
  const auto port = std::to_string(free_tcp_port());
  {
    RunningRelay relay({"--dev", "--http-bind", "127.0.0.1:" + port}, dir.path);
    const auto out = relay.started();
    EXPECT_NE(out.find("quorvel-relay 0.5.0-beta (build 314) serving at http://localhost:" + port + "\n"
                       "dev mode: plain HTTP, no address discovery; do not use on the internet\n"
                       "use it with:  quorvel-control relay set 'http://localhost:" + port + "'\n"),
              std::string::npos)
        << out;
    // The address is typed with spaces and by number, while the relay calls itself localhost:
    // `check` trims it and prints it in its own form, with the slash at the end.
    auto ok = relay_command({"check", "  http://127.0.0.1:" + port + "/  "});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "http://127.0.0.1:" + port + "/ answers and lets devices in\n"
              "it does not tell devices their address on the internet (no UDP 7842, or behind a proxy): more traffic\n"
              "goes through it, as devices find fewer direct paths\n");
    EXPECT_EQ(relay.stop(), 0);
  }
  {
    // With access keys, behind a proxy: the printed text hides the key off a terminal.
    const auto state = (dir.path / "state").string();
    RunningRelay relay({"--hostname", "localhost", "--behind-proxy", "--http-bind", "127.0.0.1:" + port,
                        "--state-dir", state},
                       dir.path);
    const auto out = relay.started();
    EXPECT_NE(out.find("only devices with an access key get in; the keys are in " + state + "/access-keys\n"
                       "use it with:  quorvel-control relay set 'https://localhost/#<key>'\n"),
              std::string::npos)
        << out;
    auto key = read_text(fs::path(state) / "access-keys");
    // The line end has to go first: with it, the search below would miss a key printed in the
    // middle of a line, and the check would be given a wrong key.
    key.pop_back();
    EXPECT_EQ(out.find(key), std::string::npos) << "the key stays out of the log";
    auto ok = relay_command({"check", "http://127.0.0.1:" + port + "/#" + key});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // A refused key and a silent relay give the same error, which names both possibilities. The
    // wait of 1 second bounds the tries, as the check would otherwise go on for its default of 15.
    auto wrong = relay_command({"check", "http://127.0.0.1:" + port + "/#WrongKey2345678901234", "--wait", "1"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "Error: relay http://127.0.0.1:" + port +
                             "/ does not answer, or does not take that key (waited 1s)\n");
    auto none = relay_command({"check", "http://127.0.0.1:" + port + "/", "--wait", "1"});
    EXPECT_EQ(none.err, "Error: relay http://127.0.0.1:" + port + "/ does not answer, or wants a key (waited 1s)\n");
    EXPECT_EQ(relay.stop(), 0);
  }
}

// Own certificate, HTTPS and address discovery on UDP 7842 of a loopback
// address of its own; the check trusts the test's authority through the
// TLS library's standard SSL_CERT_FILE.
TEST(RelayProgram, CheckFindsAddressDiscovery) {
  TempDir dir;
  const auto d = dir.path.string();
  const auto ip = "127.0." + std::to_string(1 + ::getpid() % 200) + "." + std::to_string(2 + ::getpid() % 250);
  const auto files = quorvel::testing::make_test_authority(dir.path, ip, "IP:" + ip);
  const auto port = std::to_string(free_tcp_port());
  RunningRelay relay(
      {"--hostname", ip, "--cert", files.server.string(), "--key", files.server_key.string(), "--https-bind",
       ip + ":" + port, "--http-bind", ip + ":0", "--quic-bind", ip + ":7842", "--state-dir", d + "/state"},
      dir.path);
  const auto out = relay.started();
  ASSERT_NE(out.find("serving at https://" + ip + ":" + port + "/\n"), std::string::npos) << out;
  // The warning about another discovery port must not appear here, as the relay listens on the
  // port that devices ask. AddressDiscoveryOnAnotherPortIsNamedAtStart has the opposite case.
  EXPECT_EQ(out.find("address discovery listens"), std::string::npos) << out;
  auto key = read_text(dir.path / "state" / "access-keys");
  key.pop_back();
  // The variable is set for the checking program alone, so this process and the relay keep their
  // own trust settings.
  auto ok = relay_command({"check", "https://" + ip + ":" + port + "/#" + key}, {{"SSL_CERT_FILE", files.ca.string()}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "https://" + ip + ":" + port + "/ answers and lets devices in\n"
                    "it also tells devices their address on the internet (UDP), so they find direct paths\n");
  // A computer that does not trust the test's authority hears that, at
  // once, rather than that the relay does not answer.
  write_text(dir.path / "no-authorities.pem", "");
  const auto before = std::chrono::steady_clock::now();
  auto untrusted = relay_command({"check", "https://" + ip + ":" + port + "/#" + key, "--wait", "10"},
                                 {{"SSL_CERT_FILE", (dir.path / "no-authorities.pem").string()}});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err, "Error: relay https://" + ip + ":" + port +
                               "/ has a certificate that this computer does not trust: unable to get local issuer "
                               "certificate\n");
  // The check was allowed 10 seconds. Ending in under 5 shows that an untrusted certificate is
  // final and is not tried again until the time is up.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "it waited for nothing";
  EXPECT_EQ(relay.stop(), 0);
}

// A relay named in the hosts file by its IPv4 address alone, on a computer
// whose name server does not answer: the name is found at once (the question
// for its IPv6 addresses, which goes on to the name server, is not waited
// for), and a name that nothing finds is said to be one that could not be
// looked up. The check runs under `ip netns exec`, which gives it the
// namespace's own hosts file and resolver settings.
TEST(RelayProgram, CheckFindsARelayByNameWhenTheNameServerIsSilent) {
  p2p::testing::Netns ns("silentdns");
  p2p::testing::add_silent_name_server(ns);
  // The hosts file gives relay.test an IPv4 address only and does not know nowhere.test, so one
  // name can be answered from the file and the other has to go to the silent server.
  const p2p::testing::NetnsEtc etc(
      ns, {{"resolv.conf", "nameserver " + std::string(p2p::testing::silent_name_server) + "\n"},
           {"hosts", "127.0.0.1 localhost\n127.0.0.1 relay.test\n"}});
  // From here on this thread is in the namespace, so the free port is looked for there and the
  // relay starts there. That also makes the fixed port 7842 free to use on plain 127.0.0.1.
  const p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  TempDir dir;
  const auto files = quorvel::testing::make_test_authority(dir.path, "relay.test", "DNS:relay.test");
  const auto port = std::to_string(free_tcp_port());
  RunningRelay relay({"--hostname", "relay.test", "--cert", files.server.string(), "--key", files.server_key.string(),
                      "--https-bind", "127.0.0.1:" + port, "--http-bind", "127.0.0.1:0", "--quic-bind",
                      "127.0.0.1:7842", "--state-dir", (dir.path / "state").string()},
                     dir.path);
  ASSERT_NE(relay.started().find("use it with:"), std::string::npos);
  auto key = read_text(dir.path / "state" / "access-keys");
  key.pop_back();
  auto check = [&](const std::string& host, const std::string& wait) {
    Command c{"ip", {"netns", "exec", ns.name(), relay_program, "check", "https://" + host + ":" + port + "/#" + key,
                     "--wait", wait}};
    c.env = {{"SSL_CERT_FILE", files.ca.string()}};
    // This limit only guards against a hang; the checks themselves are given 5 and 2 seconds by
    // --wait.
    c.time_limit = std::chrono::seconds(60);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_command_unchecked(c);
    // A command that could not be run at all is thrown, and gtest reports it as a failure of the
    // test. A command that ran and failed is returned with its status.
    if (!r) throw std::runtime_error(r.error().text());
    std::printf("check of %s: %.3f s\n", host.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return *r;
  };
  const auto found = check("relay.test", "5");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "https://relay.test:" + port + "/ answers and lets devices in\n"
                       "it also tells devices their address on the internet (UDP), so they find direct paths\n");
  const auto lost = check("nowhere.test", "2");
  EXPECT_EQ(lost.status, 1);
  // Only the start of the error is compared, because what follows is the resolver's own wording.
  EXPECT_TRUE(lost.err.starts_with("Error: relay https://nowhere.test:" + port +
                                   "/ cannot be looked up (waited 2s): resolving nowhere.test: "))
      << lost.err;
  EXPECT_EQ(relay.stop(), 0);
}

// Devices ask a relay's address discovery on UDP 7842 alone: a relay that
// listens on another port says so when it starts, and a check, as a device,
// finds no address discovery there.
TEST(RelayProgram, AddressDiscoveryOnAnotherPortIsNamedAtStart) {
  TempDir dir;
  const auto ip = "127.0." + std::to_string(1 + ::getpid() % 200) + "." + std::to_string(2 + ::getpid() % 250);
  const auto files = quorvel::testing::make_test_authority(dir.path, ip, "IP:" + ip);
  const auto port = std::to_string(free_tcp_port());
  // Discovery listens on 7843 of an address that this test has to itself, so a question to port
  // 7842 there should find nobody.
  RunningRelay relay(
      {"--hostname", ip, "--cert", files.server.string(), "--key", files.server_key.string(), "--https-bind",
       ip + ":" + port, "--http-bind", ip + ":0", "--quic-bind", ip + ":7843", "--state-dir", dir.path / "state"},
      dir.path);
  const auto out = relay.started();
  EXPECT_NE(out.find("address discovery listens on UDP 7843, but devices ask on UDP 7842: unless port 7842 of " + ip +
                     " leads there, they find fewer direct paths\n"),
            std::string::npos)
      << out;
  auto key = read_text(dir.path / "state" / "access-keys");
  key.pop_back();
  auto ok = relay_command({"check", "https://" + ip + ":" + port + "/#" + key}, {{"SSL_CERT_FILE", files.ca.string()}});
  // Missing address discovery is not a failure: the relay works and lets devices in, so the status
  // stays 0 and the text alone tells of it.
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("(no UDP 7842, or behind a proxy)"), std::string::npos) << ok.out;
  EXPECT_EQ(relay.stop(), 0);
}


// One plain HTTP request on loopback; the whole answer.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& headers) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    // A failed connection gives an empty answer. trace_ip turns that into a "no ip in" text, so
    // the comparison fails with a readable message.
    return {};
  }
  const auto req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char buf[4096];
  // Reading goes on until the relay closes the connection or an error comes; the length the answer
  // announces is not looked at.
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

std::string trace_ip(const std::string& answer) {
  const auto at = answer.find("\nip=");
  if (at == std::string::npos) return "no ip in: " + answer;
  return answer.substr(at + 4, answer.find('\n', at + 4) - at - 4);
}

// Behind a proxy the device's address is the last X-Forwarded-For entry (the
// proxy's own); anywhere else the header is the device's word and ignored.
TEST(RelayProgram, ForwardedForOnlyBehindProxy) {
  TempDir dir;
  const auto port = free_tcp_port();
  const auto bind = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string header;
    std::string proxied;  // the address seen behind a proxy
  };
  const Case cases[] = {
      {"", "127.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n", "203.0.113.7"},
      {"X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"X-Forwarded-For: [2001:db8::2]\r\n", "2001:db8::2"},
      {"X-Forwarded-For: 203.0.113.7, not-an-address\r\n", "127.0.0.1"},
      {"X-Forwarded-For: \r\n", "127.0.0.1"},
  };
  // The same requests go to both modes on one port, so each relay is stopped before the next
  // starts. In dev mode every header must leave the address at 127.0.0.1.
  for (const bool proxy : {true, false}) {
    std::vector<std::string> args = {"--http-bind", bind, "--state-dir", (dir.path / "state").string()};
    if (proxy) {
      for (auto a : {"--hostname", "localhost", "--behind-proxy", "--open"}) args.push_back(a);
    } else {
      args.push_back("--dev");
    }
    RunningRelay relay(args, dir.path);
    // The text is not needed here; the call waits until the relay answers, so that the first
    // request does not come too early.
    relay.started();
    for (const auto& c : cases) {
      EXPECT_EQ(trace_ip(http_get(port, "/cdn-cgi/trace", c.header)), proxy ? c.proxied : "127.0.0.1")
          << (proxy ? "proxy " : "dev ") << c.header;
    }
    EXPECT_EQ(relay.stop(), 0);
  }
}

// Pebble on loopback with an HTTPS certificate of the test's own; it checks
// HTTP-01 challenges on `http_port`.
class Pebble {
 public:
  // The constructor makes a certificate for Pebble's own API, writes its configuration, starts it
  // as a child process and waits for its log to say that it listens. `dir` must outlive the
  // object, since the certificate, the log and the root all lie there.
  Pebble(const fs::path& dir, std::uint16_t http_port) : dir_(dir) {
    for (const auto& [program, package] : {std::pair{"openssl", "openssl"}, {"pebble", "pebble"}, {"curl", "curl"}})
      quorvel::testing::require_program(program, package);
    const auto d = dir.string();
    const auto cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                     "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + d +
                     "/pebble.key -out " + d + "/pebble.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    api_port = free_tcp_port();
    management_port = free_tcp_port();
    write_text(dir / "pebble.json",
               "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(api_port) +
                   "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(management_port) +
                   "\",\"certificate\":\"" + d + "/pebble.pem\",\"privateKey\":\"" + d +
                   "/pebble.key\",\"httpPort\":" + std::to_string(http_port) +
                   ",\"tlsPort\":1,\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
    pid_ = ::fork();
    // The child sends its output to the log that the parent watches. If pebble cannot be started
    // it leaves by _exit, which skips the exit handlers and buffers copied from the test process.
    if (pid_ == 0) {
      int fd = ::open((dir / "pebble.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
      ::setenv("PEBBLE_WFE_NONCEREJECT", "0", 1);
      ::setenv("PEBBLE_AUTHZREUSE", "0", 1);  // every order answers its own challenge
      ::execlp("pebble", "pebble", "-config", (dir / "pebble.json").c_str(), nullptr);
      ::_exit(127);
    }
    // The log is looked at every 10 ms, up to 3,000 times, so for about 30 seconds. Without this
    // wait the relay could ask for its certificate before anybody listens.
    for (int i = 0; i < 3000 && read_text(dir / "pebble.log").find("Listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is killed and then collected, so no zombie stays behind and its ports are free once
  // the destructor returns.
  ~Pebble() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string directory() const { return "https://127.0.0.1:" + std::to_string(api_port) + "/dir"; }
  fs::path api_ca() const { return dir_ / "pebble.pem"; }
  // The root that pebble signs the certificates it issues with.
  fs::path issuing_root() const {
    const auto path = dir_ / "root.pem";
    // Pebble makes a new root at each start, so it has to be asked for it while it runs. With -f
    // curl also fails on an HTTP error status, so an error page is not saved as a certificate.
    const auto cmd = "curl -sf --cacert " + api_ca().string() + " https://127.0.0.1:" +
                     std::to_string(management_port) + "/roots/0 -o " + path.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("no root from pebble");
    return path;
  }
  std::uint16_t api_port = 0;
  std::uint16_t management_port = 0;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The variables point a relay started as a child at Pebble in place of the public authority. An
// object must exist before that relay starts, and its destructor clears them so that later tests
// in this process do not inherit them.
struct TestAcmeEnv {
  TestAcmeEnv(const Pebble& pebble) {
    ::setenv(test_acme_directory_env, pebble.directory().c_str(), 1);
    ::setenv(test_acme_ca_env, pebble.api_ca().c_str(), 1);
  }
  ~TestAcmeEnv() {
    ::unsetenv(test_acme_directory_env);
    ::unsetenv(test_acme_ca_env);
  }
};

bool wait_for(const std::function<bool()>& done) {
  // A guard against a hung test only: pebble answers in well under a second.
  for (int i = 0; i < 12000; ++i) {
    // The condition is looked at before each sleep, so one that already holds returns at once. The
    // limit is 12,000 sleeps of 10 ms, about two minutes, and the last call after the loop catches
    // a change during the final sleep.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(RelayAcme, CertificateFromAuthorityServesDevices) {
  TempDir dir;
  const auto http_port = free_tcp_port();
  const auto https_port = free_tcp_port();
  // The authority fetches its challenge from `http_port`, so the relay below, and later the server
  // in this process, must listen for plain HTTP on exactly that port.
  Pebble pebble(dir.path, http_port);
  TestAcmeEnv env(pebble);
  const auto state = dir.path / "state";
  const auto certs = state / "certs";
  {
    RunningRelay relay({"--hostname", "localhost", "--acme-contact", "ops@example.net", "--http-bind",
                        "127.0.0.1:" + std::to_string(http_port), "--https-bind",
                        "127.0.0.1:" + std::to_string(https_port), "--quic-bind", "127.0.0.1:0", "--state-dir",
                        state.string()},
                       dir.path);
    const auto out = relay.started();
    ASSERT_NE(out.find("serving at https://localhost:" + std::to_string(https_port) + "/\n"), std::string::npos)
        << out;
    // The relay reports that it serves before the certificate has to be there, since the order
    // runs beside it. The file in the cache is the sign that the order is finished.
    ASSERT_TRUE(wait_for([&] { return fs::exists(certs / "localhost.crt"); })) << read_text(dir.path / "relay.out");
    for (const auto* name : {"account.key", "localhost.key", "localhost.crt"})
      EXPECT_EQ(fs::status(certs / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << name;
    EXPECT_EQ(fs::status(certs).permissions() & fs::perms::all, fs::perms::owner_all);
    auto key = read_text(state / "access-keys");
    key.pop_back();
    // Two authorities are in play: `api_ca` vouches for Pebble's own HTTPS, and this root signs
    // what Pebble issues. Devices need the second; the check further down is given the first and
    // must therefore refuse the relay.
    const auto root = pebble.issuing_root();
    const auto relay_text = "https://localhost:" + std::to_string(https_port) + "/#" + key;
    auto ok = relay_command({"check", relay_text, "--wait", "30"}, {{"SSL_CERT_FILE", root.string()}});
    EXPECT_EQ(ok.status, 0) << ok.err << read_text(dir.path / "relay.out");
    // Without the authority's root, the device does not trust the relay.
    auto untrusted = relay_command({"check", relay_text, "--wait", "0"}, {{"SSL_CERT_FILE", pebble.api_ca().string()}});
    EXPECT_EQ(untrusted.status, 1);
    // The relay has to be gone before the second half, which uses its HTTP port and its
    // certificate folder from within this process.
    EXPECT_EQ(relay.stop(), 0);
  }

  // A restart serves the cached certificate; renewal comes when a third of
  // its life is left, and the renewed one replaces it for new handshakes.
  EXPECT_EQ(acme_renewal_time_ms(0, 90), 60u);
  EXPECT_EQ(acme_renewal_time_ms(1'000, 1'000), 1'000u);
  auto source = AcmeCertificate::create({{"localhost"}, {"mailto:ops@example.net"}, pebble.directory(), certs,
                                         pebble.api_ca()});
  ASSERT_TRUE(source) << source.error().text();
  const auto first_due = (*source)->renewal_time_ms();
  // The clock starts 3,600,000 ms, one hour, before renewal is due, so the first part of the test
  // can show that nothing happens yet.
  TestClock clock(first_due - 3'600'000);
  ASSERT_GT(first_due, clock.now_ms());
  const auto first_chain = read_text(certs / "localhost.crt");
  const auto first_ctx = (*source)->current();

  Runtime runtime;
  p2p::relay::RelayServerConfig config;
  // Renewal needs a new challenge answered on this port, so a real server runs here, with the
  // certificate source as its TLS side.
  config.http_bind = *p2p::SocketAddr::parse("127.0.0.1:" + std::to_string(http_port));
  config.tls = p2p::relay::RelayServerConfig::Tls{*p2p::SocketAddr::parse("127.0.0.1:0"), *source};
  auto server = p2p::relay::RelayServer::start(runtime.io().get_executor(), config);
  ASSERT_TRUE(server) << server.error().text();
  runtime.tasks().spawn((*source)->run(clock), "acme");
  // The renewal task must already be asleep on the test clock. Only then does the unchanged
  // certificate below mean anything, and only then does advancing the clock wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  EXPECT_EQ((*source)->current(), first_ctx) << "nothing is ordered before renewal is due";
  // Two hours from one hour before the due time lands one hour past it, so the task has to order
  // now.
  clock.advance(std::chrono::hours(2));
  // The due time is taken from the certificate in use, so a change of it shows that the new one
  // has been installed. The order itself runs in real time against Pebble, hence the polling.
  ASSERT_TRUE(wait_for([&] { return (*source)->renewal_time_ms() != first_due; }))
      << read_text(dir.path / "pebble.log");
  EXPECT_GT((*source)->renewal_time_ms(), first_due);
  EXPECT_NE(read_text(certs / "localhost.crt"), first_chain);
  // The file and the TLS context are checked separately: the first is what a restart would load,
  // the second what new handshakes get.
  EXPECT_NE((*source)->current(), first_ctx);
  auto server_ptr = *server;
  // The server is stopped on the runtime that carries it, while that runtime still exists.
  runtime.block_on(server_ptr->stop());
}

// ACME mode makes the certificate cache before anything runs; a state folder
// that cannot hold it is refused with the folder's name.
TEST(RelayAcme, CacheFolderRefused) {
  TempDir dir;
  // A plain file takes the folder's place, so creating the folder fails for root as well, which
  // refused permissions would not ensure.
  write_text(dir.path / "state", "a file, not a folder");
  auto outcome = parse({"--hostname", "r.example.net", "--acme-contact", "ops@example.net", "--state-dir",
                        (dir.path / "state").string()});
  // The parser does not look at the disk, so the arguments pass and the refusal has to come from
  // build_relay_config.
  ASSERT_TRUE(outcome.cli);
  auto config = build_relay_config(*outcome.cli);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().text().starts_with("creating " + (dir.path / "state").string() + ": "))
      << config.error().text();
}

}  // namespace
}  // namespace quorvel::relay
