// quorvel-control as people run it: the program of this build with a state
// folder of its own, its output read from its streams.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <thread>
#include <functional>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/tests/test_authority.hpp"
#include "control/world/world.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"
#include "control/store/schema.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/store.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/join_ticket.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::control {
namespace {

using testing::Program;
using testing::Ran;

class ControlProgram : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }

  Ran control(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--state-dir", state().string()});
    return testing::run(dir_.path(), std::move(args), own_choices(std::move(env)));
  }
  // Nothing of the test's own environment chooses for the program.
  static std::map<std::string, std::string> own_choices(std::map<std::string, std::string> env) {
    for (const char* v : {"QUORVEL_CONTROL_DIR", "SPDLOG_LEVEL", "QUORVEL_DEVICE_NAME"})
      if (!env.count(v)) env[v] = "\x01unset";
    return env;
  }
  std::filesystem::path state() const { return dir_ / "state"; }
  // control() for a command that is to end by itself, `run` among them: one
  // that still runs after `bound` is stopped, and its status is then -1.
  Ran control_ending(std::vector<std::string> args, std::chrono::seconds bound = std::chrono::seconds(30)) {
    args.insert(args.begin(), {"--state-dir", state().string()});
    Program p(dir_.path(), std::move(args), own_choices({}));
    const auto until = std::chrono::steady_clock::now() + bound;
    while (p.running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = !p.running();
    Ran r{p.stop(), p.out(), p.err()};
    if (!ended) r.status = -1;
    return r;
  }
  // `run` with the banner printed: its first `lines` lines.
  std::unique_ptr<Program> serve(std::size_t lines, std::map<std::string, std::string> env = {}) {
    env["SPDLOG_LEVEL"] = "\x01unset";
    auto run = std::make_unique<Program>(dir_.path(), std::vector<std::string>{"--state-dir", state().string(), "run"},
                                         env);
    EXPECT_TRUE(run->wait_for_lines(lines)) << run->out() << run->err();
    return run;
  }
  // The ticket of a new key of the network "office" for a machine.
  std::string machine_ticket() {
    const auto r = control({"key", "create", "office", "--agent"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
  }
  // `quorveld join` of a machine with a state folder of its own, `name`.
  Ran join(const std::string& name, const std::string& ticket) {
    return testing::run(dir_.path(), {"--state-dir", (dir_ / name).string(), "join", ticket},
                        {{"QUORVEL_DEVICE_NAME", name}}, "quorveld");
  }
  std::unique_ptr<store::Store> open_store() {
    auto s = store::store_open(state() / "control.db");
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  std::string id() {
    const auto r = control({"id"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  }
  std::size_t notes(const std::string& network) {
    auto s = open_store();
    auto locked = s->lock();
    const auto id = store::store_network_id(locked, network);
    EXPECT_TRUE(id);
    store::AuditQuery q;
    q.source = "control";
    const auto entries = store::store_query_audit(locked, *id, q);
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0;
  }

  quorvel::testing::TempDir dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(ControlProgram, IdIsTheSameEachTimeAndTheStateFolderIsPrivate) {
  const auto first = control({"id"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n"))) << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(control({"id"}).out, first.out);
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state() / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // `id` opens no database.
  EXPECT_FALSE(std::filesystem::exists(state() / "control.db"));
}

TEST_F(ControlProgram, NetworkCreatePrintsTheFirstAdminTicket) {
  const auto r = control({"network", "create", "office"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  auto ticket = mesh::decode_join_ticket(out[0]);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(crypto::format_endpoint_id(ticket->control), id());
  EXPECT_EQ(ticket->key.rfind("qvk-", 0), 0u);
  EXPECT_FALSE(ticket->trust);
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  EXPECT_TRUE(std::regex_match(
      err[0], std::regex("Created network office \\(domain: office-[0-9a-f]+\\.quorvel\\)\\. Admin ticket for your "
                         "first device:")))
      << err[0];
  // Seven days, less the moments since the key was made.
  EXPECT_TRUE(err[1] == "(expires in 6d)" || err[1] == "(expires in 7d)") << err[1];
  EXPECT_EQ(err[2], "On your computer:  paste it into the sign-in pane of the app (quorvel)");
  EXPECT_EQ(notes("office"), 1u);

  // The label the network got is what `network domain` shows.
  const auto label = err[0].substr(err[0].find("office-"), err[0].find(".quorvel") - err[0].find("office-"));
  EXPECT_EQ(control({"network", "domain", "office"}).out, label + ".quorvel\n");

  // --deny-by-default wins over the policy asked for: no rules at all.
  ASSERT_EQ(control({"network", "create", "lab", "--deny-by-default", "--default-policy", "allow-all"}).status, 0);
  auto s = open_store();
  auto locked = s->lock();
  EXPECT_TRUE(store::store_rules(locked, *store::store_network_id(locked, "lab"))->empty());
  EXPECT_EQ(store::store_rules(locked, *store::store_network_id(locked, "office"))->size(), 1u);
}

TEST_F(ControlProgram, KeyCreateForMachinesAndItsNote) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const auto r = control({"key", "create", "office", "--agent", "--ttl", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ticket = lines_of(r.out).at(0);
  EXPECT_EQ(r.err, "(never expires)\nOn each machine:  quorveld join " + ticket + "\n");
  EXPECT_EQ(notes("office"), 2u);
  // A reusable one is given on standard input, not where the process list
  // shows it to every user of the machine.
  const auto reusable = control({"key", "create", "office", "--agent", "--reusable", "--ttl", "0"});
  ASSERT_EQ(reusable.status, 0) << reusable.err;
  EXPECT_EQ(lines_of(reusable.out).size(), 1u);
  EXPECT_EQ(reusable.err,
            "(never expires)\nOn each machine:  quorveld join -\n(then paste the ticket and press Ctrl-D: any number of "
            "machines can join with it, and on the command line every user of the machine could read it while the "
            "join runs)\n");
}

// Under signed rules the control plane makes no keys, and the person who
// asks often does because the network's admins' devices are gone: the
// refusal says the way back.
TEST_F(ControlProgram, KeyCreateUnderSignedRulesSaysTheWayBack) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    auto locked = s->lock();
    const auto id = store::store_network_id(locked, "office");
    ASSERT_TRUE(id);
    ASSERT_TRUE(locked.db().execute("INSERT INTO trust (network, document, directory) VALUES (?1, x'00', x'00')", *id));
  }
  const auto refused = control({"key", "create", "office", "--admin"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: the rules of this network are signed by its admins' devices, so the control plane cannot change "
            "them; use the current version of the app on an admin's device; where no admin's device is left, "
            "somebody signs in on another device by email or with a ticket, and types the network's recovery code in "
            "the app under \"All admins' devices are lost\"\n");
}

TEST_F(ControlProgram, ApproveGivesAWaitingDeviceItsAccessOnce) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  {
    auto s = open_store();
    auto locked = s->lock();
    const auto id = store::store_network_id(locked, "office");
    ASSERT_TRUE(id);
    proto::DeviceInfo info{"nas", "linux", "x86_64", "0.5.0-beta (build 314)"};
    store::EnrolOptions waiting;
    waiting.approved_at_once = false;
    ASSERT_TRUE(store::store_enrol_device(locked, *id, proto::EndpointId{9}, info, proto::DeviceKind::Agent,
                                          proto::Role::Member, std::nullopt, waiting, 1));
  }
  auto r = control({"approve", "office", "nas"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "approved nas; it applies when the device connects again, or within 10 minutes\n");
  EXPECT_EQ(notes("office"), 2u);
  r = control({"approve", "office", "nas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: nas is not waiting for approval\n");
  EXPECT_EQ(notes("office"), 2u);
}

TEST_F(ControlProgram, CommandErrorsAndTheirStatuses) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const std::string key = id();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"key", "create", "office", "--admin", "--reusable"}, 2, "quorvel-control: --admin excludes --reusable\n"},
      {{"key", "create", "office", "--admin", "--ttl", "30d"}, 1,
       "Error: invites and keys that make admins last at most 7 days\n"},
      {{"key", "create", "office", "--ttl", "7days"}, 2,
       "quorvel-control: --ttl: invalid duration \"7days\" (try 30m, 12h or 7d)\n"},
      // Lifetimes whose end the registry cannot keep: they once came out in
      // the past, or as a few hours.
      {{"key", "create", "office", "--ttl", "999999999999d"}, 2,
       "quorvel-control: --ttl: invalid duration \"999999999999d\": a key lasts at most 53375995583d; 0 never "
       "expires\n"},
      {{"key", "create", "office", "--ttl", "18446744073709551615s"}, 2,
       "quorvel-control: --ttl: invalid duration \"18446744073709551615s\": a key lasts at most 53375995583d; 0 "
       "never expires\n"},
      {{"key", "create", "office", "--ttl", "106751991167301d"}, 2,
       "quorvel-control: --ttl: invalid duration \"106751991167301d\": a key lasts at most 53375995583d; 0 never "
       "expires\n"},
      {{"network", "create", "lab\x1b[2J\x1b]0;owned\x07"}, 1,
       "Error: a network name cannot hold control characters or text direction marks\n"},
      {{"network", "create", "lab\u202egpj.exe"}, 1,
       "Error: a network name cannot hold control characters or text direction marks\n"},
      {{"network", "create", "lab", "--domain", "../../evil"}, 2,
       "quorvel-control: --domain: ../../evil cannot be the network's domain: use one word of letters, digits and "
       "dashes, like office\n"},
      {{"network", "create", "lab", "--domain", std::string(10000, 'a')}, 2, "quorvel-control: --domain: aaaaaaaa"},
      {{"network", "create", "lab", "--domain", "quorvel"}, 2,
       "quorvel-control: --domain: the network's domain cannot be quorvel itself\n"},
      // What people typed comes back with its control characters escaped.
      {{"key", "create", "no\x1b[31mpe"}, 1, "Error: network no\\u{1b}[31mpe not found\n"},
      {{"key", "create", "nope"}, 1, "Error: network nope not found\n"},
      {{"approve", "nope", "nas"}, 1, "Error: network nope not found\n"},
      {{"approve", "office", "nas"}, 1, "Error: device nas not found\n"},
      {{"network", "domain", "nope"}, 1, "Error: network nope not found\n"},
      {{"network", "create", "office"}, 1, "Error: a network named office already exists\n"},
      {{"relay", "set", "not a url"}, 2, "quorvel-control: URLS: invalid relay URL"},
      // Ports beyond 16 bits once came back as another port.
      {{"relay", "set", "http://host:99999"}, 2,
       "quorvel-control: URLS: invalid relay URL http://host:99999: the port is not a number from 1 to 65535\n"},
      {{"relay", "set", "https://r.example.net:65536/#Key1"}, 2,
       "quorvel-control: URLS: invalid relay URL https://r.example.net:65536/: the port is not a number from 1 to "
       "65535\n"},
      {{"relay", "set", "--network", "office", "https://r.example.net:4294967296"}, 2,
       "quorvel-control: URLS: invalid relay URL https://r.example.net:4294967296: the port is not a number from 1 "
       "to 65535\n"},
      {{"relay", "set", "--network", "office", "https://a.example.net", "https://b.example.net",
        "https://c.example.net", "https://d.example.net", "https://e.example.net"},
       1, "Error: a network has at most 4 relays of its own\n"},
      // Every endpoint refuses a keyed relay without TLS.
      {{"relay", "set", "--network", "office", "http://own.example.net/#Key1"}, 2,
       "quorvel-control: URLS: relay http://own.example.net/ has an access key, so it needs an https:// address\n"},
      {{"console", "set", "https://console.example.net", "nokey"}, 1, "Error: invalid endpoint id"},
      {{"console", "set", "http://console.example.net", key}, 1, "Error: \"http://console.example.net\" is not the address of a website: without https:// only 127.0.0.1 is "
       "allowed\n"},
      {{"email", "ticket"}, 1, "Error: not set up: quorvel-control email set ...\n"},
      {{"email", "set", "--log-codes"}, 1,
       "Error: say who may create an account: --allow <address or domain>, or --open for anyone\n"},
      {{"email", "set", "--log-codes", "--allow", "intranet"}, 1,
       "Error: intranet is neither an email address nor a domain\n"},
      {{"email", "set", "--smtp-host", "h", "--smtp-user", "u", "--smtp-password", "p", "--from", "not a mailbox",
        "--open"},
       1, "Error: invalid sender not a mailbox\n\nCaused by:\n"},
      {{"sso", "ticket", "office"}, 1,
       "Error: sign-in is not set up for office: `quorvel-control sso set office ...`\n"},
      {{"sso", "show", "nope"}, 1, "Error: network nope not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " " + c.args.at(1));
    const auto r = control(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by the refusals: only the network's own note, and
  // no second network.
  EXPECT_EQ(notes("office"), 1u);
  EXPECT_EQ(control({"network", "domain", "lab"}).err, "Error: network lab not found\n");

  // A result that cannot be written is a fatal stop, not a success nor a
  // command that merely failed.
  const std::string q = "'" + testing::program_path("quorvel-control").string() + "' --state-dir '" + state().string();
  Ran full = testing::run(dir_.path(), {"-c", q + "' id > /dev/full"}, {}, "/bin/bash");
  EXPECT_EQ(full.status, 101);
  EXPECT_EQ(full.err, "Error: failed printing to stdout: No space left on device\n");
  EXPECT_EQ(testing::run(dir_.path(), {"-c", q + "' --help > /dev/full"}, {}, "/bin/bash").status, 101);
  // So is a server whose banner nobody can see: it stops rather than run unseen.
  full = testing::run(dir_.path(), {"-c", q + "' run > /dev/full"}, {{"SPDLOG_LEVEL", "\x01unset"}}, "/bin/bash");
  EXPECT_EQ(full.status, 101);
  EXPECT_EQ(full.err, "Error: failed printing to stdout: No space left on device\n");

  // `update` works from any computer: it makes no state folder.
  Ran made = testing::run(dir_.path(), {"--state-dir", (dir_ / "none").string(), "update", "new-key"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));

  // A state folder that cannot be made names it, with the cause below.
  Ran r = testing::run(dir_.path(), {"--state-dir", "/proc/no/such", "id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: creating /proc/no/such\n\nCaused by:\n    ", 0), 0u) << r.err;
}

TEST_F(ControlProgram, SettingsCommandsShowWhatTheyStored) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  auto r = control({"relay", "set", "https://a.example.net/#SeCrEt1", "https://b.example.net"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "relays set; restart `quorvel-control run`, then devices switch over as they reconnect\n"
            "relay: https://a.example.net/ (with an access key)\n"
            "relay: https://b.example.net\n");
  r = control({"relay", "set", "--network", "office", "--fallback", " ", "https://own.example.net"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("network office: https://own.example.net (else this control plane's)\n"), std::string::npos)
      << r.out;
  r = control({"relay", "set", "--network", "office", "https://b.example.net"});
  EXPECT_EQ(r.err,
            "Error: https://b.example.net is one of the control plane's own relays; a network's own relays must be "
            "others\n");
  r = control({"relay", "clear"});
  // No relays are built in: without a list of its own the server has none.
  EXPECT_EQ(r.out, "using no relays\nrelays: none\n"
                   "network office: https://own.example.net (else this control plane's)\n");
  EXPECT_EQ(notes("office"), 2u);
  // Without relays of its own the server has none to fall back to.
  r = control({"relay", "set", "--network", "office", "--fallback", "https://other.example.net"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: this control plane has no relays for the network's devices to fall back to; give it some with "
            "`quorvel-control relay set`, or set the network's relays without the fallback\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(notes("office"), 2u);
  // A relay in dev mode prints a plain http:// address, without a key: a
  // network takes it as the server's list does.
  r = control({"relay", "set", "--network", "office", "http://192.0.2.10:3340"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("network office: http://192.0.2.10:3340 (only these)\n"), std::string::npos) << r.out;
  EXPECT_EQ(notes("office"), 3u);

  r = control({"email", "set", "--log-codes", "--allow", " @Example.ORG ", "--allow", "Ann@Example.org"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ticket = mesh::decode_join_ticket(lines_of(r.out).at(1));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->key, "qvm-email");
  EXPECT_EQ(r.err, "Share it with your people. On each of their computers:  paste it into the sign-in pane of the app "
                   "(quorvel)\n");
  EXPECT_EQ(control({"email", "show"}).out,
            "mail server: none, codes are printed (testing only)\nsign up:     example.org, ann@example.org\n");
  EXPECT_EQ(control({"email", "test", "bob@example.org"}).out, "sign-in code for bob@example.org: 3128 7312\n");
  // With a mail server; its password, from the environment, is never shown.
  r = control({"email", "set", "--smtp-host", "mail.example.org", "--smtp-port", "587", "--smtp-user", "codes",
               "--from", "Quorvel <codes@example.org>", "--open"},
              {{"QUORVEL_SMTP_PASSWORD", "pw-9f8e7d"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto shown = control({"email", "show"});
  EXPECT_EQ(
      shown.out,
      "mail server: mail.example.org:587 as codes\nsender:      Quorvel <codes@example.org>\nsign up:     anyone\n");
  EXPECT_EQ((r.out + r.err + shown.out + shown.err).find("pw-9f8e7d"), std::string::npos);

  const std::string key = id();
  r = control({"console", "set", "HTTPS://Console.Example.NET/", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(0), "admins can open a console on https://console.example.net now; start it with this "
                                   "ticket:");
  EXPECT_EQ(r.err, "Give it to the website's console program when you start it\n");
  EXPECT_EQ(control({"console", "show"}).out, "website: https://console.example.net\nkey:     " + key + "\n");
  EXPECT_EQ(control({"console", "clear"}).out, "there is no website any more\n");
  EXPECT_EQ(control({"console", "show"}).out, "there is no website\n");
}

// A relay change that would leave the devices of a network no way back to
// the control plane says so before it is made, and is made: where they know
// the control plane only at relays the change takes away (those of their
// network's list and the one their tickets name), and where their network
// would have no relay at all. A change that keeps one of them, and one of a
// network without devices, says nothing.
TEST_F(ControlProgram, ARelayChangeThatLeavesDevicesNoWayBackSaysSoBeforeItIsMade) {
  for (const char* network : {"office", "home", "empty"}) ASSERT_EQ(control({"network", "create", network}).status, 0);
  ASSERT_EQ(control({"relay", "set", "http://a.example.net/"}).status, 0);
  {
    auto s = open_store();
    auto locked = s->lock();
    for (const char* network : {"office", "home"}) {
      const auto id = store::store_network_id(locked, network);
      ASSERT_TRUE(id);
      ASSERT_TRUE(store::store_enrol_device(locked, *id, crypto::SecretKey::generate().public_key(),
                                            proto::DeviceInfo{"nas", "linux", "x86_64", "0.5.0"},
                                            proto::DeviceKind::Agent, proto::Role::Member, std::nullopt, {}, 1));
    }
    // Where the running server is, as its address keeper stores it.
    ASSERT_TRUE(store::store_save_control_addrs(locked, {"http://a.example.net/"}, {"192.0.2.1:7842"}));
  }
  const std::string tail =
      ": those online learn the new relays from the running server first, but one that is off "
      "until then has no way back to it (1 device); keep one of these relays until every device "
      "was online\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } steps[] = {
      {{"relay", "set", "--network", "office", "https://own.example.net/#K3y"}, ""},
      {{"relay", "set", "https://b.example.net/", "http://a.example.net"}, ""},
      {{"relay", "set", "https://c.example.net/"},
       "warning: the devices of home know this control plane only through https://b.example.net/, "
       "http://a.example.net, which it leaves when `quorvel-control run` restarts" +
           tail},
      {{"relay", "clear", "--network", "office"},
       "warning: the devices of office know this control plane only through https://own.example.net/, "
       "http://a.example.net/, which it leaves within seconds" +
           tail},
      {{"relay", "clear"},
       "warning: the devices of home reach this control plane through relays and would have none left when "
       "`quorvel-control run` restarts: only those that reach its direct addresses come back (1 device)\n"
       "warning: the devices of office reach this control plane through relays and would have none left when "
       "`quorvel-control run` restarts: only those that reach its direct addresses come back (1 device)\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.back());
    const auto r = control(step.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, step.err);
  }
  EXPECT_EQ(control({"relay", "list"}).out, "relays: none\n");
}

// A show command answers also when there is nothing to show, with the
// same status for every such command.
TEST_F(ControlProgram, ShowingSettingsThatAreNotSetUpIsAnAnswer) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const std::vector<std::pair<std::vector<std::string>, std::string>> shows = {
      {{"email", "show"}, "not set up: quorvel-control email set ...\n"},
      {{"sso", "show", "office"}, "sign-in is not set up for office\n"},
      {{"console", "show"}, "there is no website\n"},
  };
  for (const auto& [args, said] : shows) {
    SCOPED_TRACE(args[0]);
    const auto r = control(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, said);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ControlProgram, SingleSignOnSettingsAndTheSignInTicket) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  auto r = control({"sso", "set", "office", "--issuer", "https://login.example.com/", "--client-id", "cid",
                    "--redirect-port", "8400", "--allowed-tenant", "t1"},
                   {{"QUORVEL_SSO_CLIENT_SECRET", "s3cr3t-value"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "sign-in set up for office; restart `quorvel-control run` if it is running");
  const auto ticket = mesh::decode_join_ticket(out[1]);
  ASSERT_TRUE(ticket);
  {
    auto s = open_store();
    auto locked = s->lock();
    EXPECT_EQ(ticket->key, "qvl-" + *store::store_network_id(locked, "office"));
  }
  EXPECT_EQ(r.err, "Share it with your people. On each of their computers:  paste it into the sign-in pane of the app "
                   "(quorvel)\n");
  const auto shown = control({"sso", "show", "office"});
  EXPECT_EQ(shown.out,
            "issuer:     https://login.example.com\n"
            "client ID:  cid\n"
            "secret:     set\n"
            "domains:    none (invites only)\n"
            "identify by email\n"
            "tenants:    t1\n"
            "verified:   required\n"
            "browser:    back to http://127.0.0.1:8400/quorvel\n");
  EXPECT_EQ((r.out + r.err + shown.out).find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(control({"sso", "ticket", "office"}).out, out[1] + "\n");
  EXPECT_EQ(control({"sso", "clear", "office"}).out, "sign-in turned off for office\n");
  EXPECT_EQ(control({"sso", "show", "office"}).out, "sign-in is not set up for office\n");
}

TEST_F(ControlProgram, NetworkDomainRenamesAndKeepsTheOldDomain) {
  ASSERT_EQ(control({"network", "create", "office", "--domain", "work"}).status, 0);
  EXPECT_EQ(control({"network", "domain", "office"}).out, "work.quorvel\n");
  auto r = control({"network", "domain", "office", "home.quorvel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "office is home.quorvel now; work.quorvel keeps working for 30 days\n"
            "a running server tells devices with its next change of the network, or at once after a restart\n");
  EXPECT_EQ(control({"network", "domain", "office"}).out, "home.quorvel\n");
  const auto before = notes("office");
  EXPECT_GT(before, 1u);
  EXPECT_EQ(control({"network", "domain", "office", "home"}).out, "office already has this domain\n");
  EXPECT_EQ(notes("office"), before);
  auto s = open_store();
  auto locked = s->lock();
  const auto dns = store::store_dns(locked, *store::store_network_id(locked, "office"));
  ASSERT_TRUE(dns);
  ASSERT_EQ(dns->settings.old_domains.size(), 1u);
  EXPECT_EQ(dns->settings.old_domains[0].label, "work");
}

TEST_F(ControlProgram, RunPrintsItsBannerAndStopsOnInterruptAndTerminate) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const std::string key = id();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Program run(dir_.path(), {"--state-dir", state().string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
    ASSERT_TRUE(run.wait_for_lines(4)) << run.out() << run.err();
    const auto out = lines_of(run.out());
    EXPECT_NE(out[0].find("warning quorvel_control: no relay reachable yet; serving on direct addresses and retrying "
                          "in the background"),
              std::string::npos)
        << out[0];
    EXPECT_EQ(out[1], "quorvel-control 0.5.0-beta (build 314) serving as " + key);
    EXPECT_EQ(out[2], "registry: " + (state() / "control.db").string());
    EXPECT_EQ(out[3], "relays: none (use your own with `quorvel-control relay set`)");
    run.signal(sig);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
  }
  // The server saved where it was reached; tickets printed since carry it.
  const auto r = control({"key", "create", "office"});
  const auto ticket = mesh::decode_join_ticket(lines_of(r.out).at(0));
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(ticket->control_addrs.direct.empty());
  EXPECT_LE(ticket->control_addrs.direct.size(), 4u);
  // Restarting kept everything: the network and its notes, the device key.
  EXPECT_EQ(notes("office"), 2u);
  EXPECT_EQ(id(), key);
}

// A key whose ticket nobody saw is no key: the command fails and takes it back.
TEST_F(ControlProgram, ATicketThatCannotBeShownTakesItsKeyBack) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  auto live_keys = [&](const std::string& network) {
    auto s = open_store();
    auto locked = s->lock();
    return store::store_list_join_keys(locked, *store::store_network_id(locked, network), 0).value().size();
  };
  ASSERT_EQ(live_keys("office"), 1u);
  const std::string q = "'" + testing::program_path("quorvel-control").string() + "' --state-dir '" + state().string();
  const std::string taken_back =
      "Error: the ticket could not be shown, so the key was taken back\n\nCaused by:\n    failed printing to ";
  for (const std::string redirect : {"> /dev/full", "2> /dev/full"}) {
    SCOPED_TRACE(redirect);
    Ran r = testing::run(dir_.path(), {"-c", q + "' key create office --agent " + redirect}, {}, "/bin/bash");
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(live_keys("office"), 1u);
    if (redirect[0] == '>') {
      EXPECT_EQ(r.err, taken_back + "stdout: No space left on device\n");
    }
  }
  // The trail tells of both: the key made, and taken back.
  EXPECT_EQ(notes("office"), 5u);

  // The first admin key of a new network goes the same way; the network stays.
  Ran r = testing::run(dir_.path(), {"-c", q + "' network create lab > /dev/full"}, {}, "/bin/bash");
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find(taken_back + "stdout: No space left on device\n"), std::string::npos) << r.err;
  EXPECT_EQ(live_keys("lab"), 0u);
  EXPECT_EQ(control({"key", "create", "lab", "--admin"}).status, 0);
}

// The state folder holds the control plane's identity and registry, so it
// is held to the private-files rule whatever a careless setup made of it.
TEST_F(ControlProgram, StateFolderAndKeyAreKeptPrivate) {
  const std::string key = id();
  struct stat st {};
  // Others may read: narrowed, for the folder and the key alike.
  ASSERT_EQ(::chmod(state().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((state() / "device.key").c_str(), 0644), 0);
  EXPECT_EQ(id(), key);
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state() / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Others may write: refused, and left for the operator to look at.
  ASSERT_EQ(::chmod(state().c_str(), 0777), 0);
  auto r = control({"id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + state().string() + " is not safe to use: other users can write to it\n");
  ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  ASSERT_EQ(::chmod((state() / "device.key").c_str(), 0666), 0);
  r = control({"id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: " + (state() / "device.key").string() + " is not safe to use: other users can write to it\n");
  ASSERT_EQ(::chmod((state() / "device.key").c_str(), 0600), 0);

  // A link leads to the folder it names (one moved to another disk), which
  // is held to the same rule.
  const auto link = dir_ / "link";
  std::filesystem::create_directory_symlink(state(), link);
  r = testing::run(dir_.path(), {"--state-dir", link.string(), "id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, key + "\n");
  ASSERT_EQ(::chmod(state().c_str(), 0777), 0);
  r = testing::run(dir_.path(), {"--state-dir", link.string(), "id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + link.string() + " is not safe to use: other users can write to it\n");
  ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(state().c_str(), 12345, 12345), 0);
    r = control({"id"});
    EXPECT_EQ(r.err, "Error: " + state().string() + " is not safe to use: it belongs to another user (uid 12345)\n");
    ASSERT_EQ(::chown(state().c_str(), 0, 0), 0);
  }
  EXPECT_EQ(id(), key);
}

// The registry is held to what the other programs hold their state to: a
// control.db that is a link, or another name of a file of someone else's,
// is neither read nor written (its mode stays), whatever the command. And a
// registry that holds networks is not given a new control plane key when
// the old one is lost: its devices and tickets know the old one.
TEST_F(ControlProgram, ARegistryThatIsNotItsOwnOrHasLostItsKeyIsRefused) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const auto db = state() / "control.db";
  const auto saved = dir_ / "saved.db";
  std::filesystem::copy_file(db, saved);
  const auto other = dir_ / "someone-elses";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
    bool needs_root = false;  // to give a file away
  };
  const Case cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(other, db); }, "it is a link, not a file"},
      {"a hard link to another user's file",
       [&] {
         ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
         ASSERT_EQ(::link(other.c_str(), db.c_str()), 0);
       },
       "it belongs to another user (uid 12345)", true},
      {"a hard link to a file of its own user",
       [&] { ASSERT_EQ(::link(other.c_str(), db.c_str()), 0); },
       "it has another name too (a hard link); give it a file of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    std::filesystem::remove(other);
    std::filesystem::copy_file(saved, other);
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    c.plant();
    const auto before = testing::file_text(other);
    for (const auto& args : {std::vector<std::string>{"network", "create", "lab"}, std::vector<std::string>{"run"}}) {
      const auto r = control_ending(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, "Error: database: " + db.string() + " is not safe to use: " + c.why + "\n") << args[0];
    }
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "its mode is left as it was";
    EXPECT_EQ(testing::file_text(other), before);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::filesystem::copy_file(saved, db);
  ASSERT_EQ(control({"key", "create", "office"}).status, 0);

  std::filesystem::remove(state() / "device.key");
  for (const auto& args : {std::vector<std::string>{"id"}, std::vector<std::string>{"run"}}) {
    const auto r = control_ending(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Error: " + (state() / "device.key").string() + " is missing, but the registry " + db.string() +
                         " holds 1 network and 0 devices that know this control plane by that key: put it back from "
                         "a backup (a new key would make another control plane, which none of them knows)\n")
        << args[0];
    EXPECT_FALSE(std::filesystem::exists(state() / "device.key"));
  }
}

TEST_F(ControlProgram, AnEmptyRegistryIsRefusedAndDatabaseErrorsNameTheFile) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const auto db = state() / "control.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::ofstream(db).close();  // a registry cut to nothing beside the control plane's key
  for (const auto& args : {std::vector<std::string>{"network", "create", "lab"}, std::vector<std::string>{"run"}}) {
    SCOPED_TRACE(args[0]);
    auto r = control(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: database: " + db.string() +
                         " is empty, so the registry it held is gone: put it back from a backup, or remove it to "
                         "start with an empty registry\n");
    EXPECT_EQ(std::filesystem::file_size(db), 0u);
  }
  std::ofstream(db) << std::string(4096, 'x');
  auto r = control({"network", "create", "lab"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(db.string() + ": file is not a database"), std::string::npos) << r.err;

  // Removed, it starts again empty; no half-made file is left beside it.
  std::filesystem::remove(db);
  ASSERT_EQ(control({"network", "create", "lab"}).status, 0);
  for (const auto& entry : std::filesystem::directory_iterator(state()))
    EXPECT_FALSE(entry.path().string().ends_with(".new")) << entry.path();
}

TEST_F(ControlProgram, ASecondServerOnTheSameStateFolderSaysSo) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  Program first(dir_.path(), {"--state-dir", state().string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
  ASSERT_TRUE(first.wait_for_lines(4)) << first.out() << first.err();
  auto second = control({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: quorvel-control is already running with the state folder " + state().string() +
                            " (process " + std::to_string(first.pid()) + ")\n");
  // One-shot commands still meet the running server in the database.
  EXPECT_EQ(control({"key", "create", "office"}).status, 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

// A port nobody listens on right now, for a relay of the test's own.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ControlProgram, RunWithAReachableRelayNamesItWithoutItsKey) {
  if (!std::filesystem::exists(testing::program_path("quorvel-relay"))) GTEST_SKIP() << "quorvel-relay is not built";
  const std::string port = std::to_string(free_tcp_port());
  Program relay(dir_.path(), {"--dev", "--http-bind", "127.0.0.1:" + port, "--state-dir", (dir_ / "relay").string()},
                {}, "quorvel-relay");
  ASSERT_TRUE(relay.wait_for_lines(2)) << relay.err();
  const std::string url = "http://127.0.0.1:" + port + "/";
  ASSERT_EQ(control({"relay", "set", url + "#AccessKey7"}).status, 0);
  Program run(dir_.path(), {"--state-dir", state().string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
  ASSERT_TRUE(run.wait_for_lines(3)) << run.out() << run.err();
  const auto out = lines_of(run.out());
  // The relay answered: no warning before the banner.
  EXPECT_EQ(out[0].rfind("quorvel-control 0.5.0-beta (build 314) serving as ", 0), 0u) << out[0];
  EXPECT_EQ(out[2], "relays: " + url);
  EXPECT_EQ(run.out().find("AccessKey7"), std::string::npos);
  // The keeper saves the address at once; wait for it as a device would.
  proto::DeviceAddrs saved;
  for (int i = 0; i < 600 && saved.relays.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = open_store();
    auto locked = s->lock();
    saved = store::store_control_addrs(locked).value_or(proto::DeviceAddrs{});
  }
  EXPECT_EQ(saved.relays, std::vector<std::string>{url});
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// A network whose own relay is named in the hosts file by its IPv4 address
// alone, on a computer whose name server does not answer: the server's door
// gets onto that relay at once, so a machine that knows the control plane
// only through that relay joins, and long before the name server's silence
// would have run out (30 s a question, the most the system's resolver
// waits). The server and the machine run under `ip netns exec`, which gives
// them the namespace's hosts file and resolver settings.
TEST_F(ControlProgram, ADoorOnARelayNamedInTheHostsFileOpensWhenTheNameServerIsSilent) {
  constexpr auto silence = std::chrono::seconds(30);
  p2p::testing::Netns ns("doordns");
  p2p::testing::add_silent_name_server(ns);
  const p2p::testing::NetnsEtc etc(
      ns, {{"resolv.conf", "nameserver " + std::string(p2p::testing::silent_name_server) + "\noptions timeout:" +
                               std::to_string(silence.count()) + " attempts:1\n"},
           {"hosts", "127.0.0.1 localhost\n127.0.0.1 relay.test\n"}});
  const p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  const auto authority = testing::make_test_authority(dir_.path(), "relay.test", "DNS:relay.test");
  const std::string port = std::to_string(free_tcp_port());
  Program relay(dir_.path(),
                {"--hostname", "relay.test", "--cert", authority.server.string(), "--key",
                 authority.server_key.string(), "--https-bind", "127.0.0.1:" + port, "--http-bind", "127.0.0.1:0",
                 "--quic-bind", "127.0.0.1:0", "--state-dir", (dir_ / "relay").string()},
                {}, "quorvel-relay");
  ASSERT_TRUE(relay.wait_for_lines(3)) << relay.out() << relay.err();
  auto key = testing::file_text(dir_ / "relay" / "access-keys");
  key.pop_back();
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const auto set = control({"relay", "set", "--network", "office", "https://relay.test:" + port + "/#" + key});
  ASSERT_EQ(set.status, 0) << set.err;

  const std::map<std::string, std::string> env{
      {"SSL_CERT_FILE", authority.ca.string()}, {"SPDLOG_LEVEL", "\x01unset"}, {"QUORVEL_DEVICE_NAME", "nas"}};
  auto in_namespace = [&](const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns.name(), testing::program_path(program).string()});
    return args;
  };
  Program run(dir_.path(), in_namespace("quorvel-control", {"--state-dir", state().string(), "run"}), env,
              "/usr/sbin/ip");
  ASSERT_TRUE(run.wait_for_lines(3)) << run.out() << run.err();
  const auto ticket = machine_ticket();
  const auto start = std::chrono::steady_clock::now();
  const auto joined = testing::run(
      dir_.path(), in_namespace("quorveld", {"--state-dir", (dir_ / "nas").string(), "join", ticket}), env,
      "/usr/sbin/ip");
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("the machine's join took %.3f s\n", std::chrono::duration<double>(took).count());
  EXPECT_EQ(joined.status, 0) << joined.err;
  // Some 1 s; a join that waited for an answer of the name server would
  // take the whole silence, or fail.
  EXPECT_LT(took, silence / 2);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// The server ends in order at SIGTERM without waiting on its relays, in a
// namespace with loopback only: with its own HTTPS relay and a network's
// (its door) that answer and a machine online, with relays that never
// answer at all (their address leaves on a link where nothing takes it), and
// while it still waits for such relays before its banner.
TEST_F(ControlProgram, RunEndsAtSigtermWithoutWaitingOnItsRelaysWhateverTheyDo) {
  p2p::testing::Netns ns("stopping");
  p2p::testing::add_silent_name_server(ns);
  const p2p::testing::NetnsEtc etc(ns, {{"hosts", "127.0.0.1 localhost\n127.0.0.1 relay.test\n"}});
  const p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  const auto authority = testing::make_test_authority(dir_.path(), "relay.test", "DNS:relay.test");
  // The server's relay and the network's: two relays of one name.
  std::vector<std::unique_ptr<Program>> relays;
  std::vector<std::string> answering;
  for (const std::string name : {"relay", "relay2"}) {
    const std::string port = std::to_string(free_tcp_port());
    relays.push_back(std::make_unique<Program>(
        dir_.path(),
        std::vector<std::string>{"--hostname", "relay.test", "--cert", authority.server.string(), "--key",
                                 authority.server_key.string(), "--https-bind", "127.0.0.1:" + port, "--http-bind",
                                 "127.0.0.1:0", "--quic-bind", "127.0.0.1:0", "--state-dir", (dir_ / name).string()},
        std::map<std::string, std::string>{}, "quorvel-relay"));
    ASSERT_TRUE(relays.back()->wait_for_lines(3)) << relays.back()->out() << relays.back()->err();
    auto key = testing::file_text(dir_ / name / "access-keys");
    key.pop_back();
    answering.push_back("https://relay.test:" + port + "/#" + key);
  }
  const std::string silent = "https://" + std::string(p2p::testing::silent_name_server);
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const std::map<std::string, std::string> env{{"SSL_CERT_FILE", authority.ca.string()},
                                               {"SPDLOG_LEVEL", "\x01unset"}};
  const std::vector<std::string> silent_ones{silent + ":443/", silent + ":444/"};
  const struct {
    std::string what;
    std::vector<std::string> urls;
    bool serving;  // stopped once it serves, or while it still waits for a relay
  } cases[] = {{"relays that answer", answering, true},
               {"silent relays", silent_ones, true},
               {"silent relays, while it waits for them", silent_ones, false}};
  for (const auto& [what, urls, serving] : cases) {
    SCOPED_TRACE(what);
    const auto server_relay = control({"relay", "set", urls[0]});
    ASSERT_EQ(server_relay.status, 0) << server_relay.err;
    const auto own_relay = control({"relay", "set", "--network", "office", urls[1]});
    ASSERT_EQ(own_relay.status, 0) << own_relay.err;
    Program run(dir_.path(),
                {"netns", "exec", ns.name(), testing::program_path("quorvel-control").string(), "--state-dir",
                 state().string(), "run"},
                env, "/usr/sbin/ip");
    if (serving) {
      ASSERT_TRUE(run.wait_for_lines(3, std::chrono::seconds(60))) << run.out() << run.err();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(run.out().find(" serving as "), std::string::npos) << run.out();
    }
    // A machine that holds its watches at the control plane, where it can.
    std::optional<Program> nas;
    if (what == "relays that answer") {
      const auto ticket = machine_ticket();
      auto machine_env = env;
      machine_env["QUORVEL_DEVICE_NAME"] = "nas";
      const auto joined = testing::run(
          dir_.path(),
          {"netns", "exec", ns.name(), testing::program_path("quorveld").string(), "--state-dir",
           (dir_ / "nas").string(), "join", ticket},
          machine_env, "/usr/sbin/ip");
      ASSERT_EQ(joined.status, 0) << joined.err;
      nas.emplace(dir_.path(),
                  std::vector<std::string>{"netns", "exec", ns.name(), testing::program_path("quorveld").string(),
                                           "--state-dir", (dir_ / "nas").string(), "run"},
                  machine_env, "/usr/sbin/ip");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (nas->err().find("online at the control plane") == std::string::npos &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_NE(nas->err().find("online at the control plane"), std::string::npos) << nas->err();
    }
    // Its door on the network's relay opens meanwhile, or keeps trying.
    if (serving) std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto stopping = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    const auto took = std::chrono::steady_clock::now() - stopping;
    std::printf("with %s it ended %.3f s after SIGTERM\n", what.c_str(), std::chrono::duration<double>(took).count());
    // Some 6-70 ms on a quiet machine: the bound leaves room for a loaded
    // one and for a sanitizer build's check at exit.
    EXPECT_LT(took, std::chrono::seconds(3)) << run.err();
    EXPECT_EQ(run.out().find(" serving as ") != std::string::npos, serving) << run.out();
    if (nas) {
      nas->signal(SIGTERM);
      EXPECT_EQ(nas->wait(), 0) << nas->err();
    }
  }
}

// The control server's endpoint keeps one relay of its list, the first that
// lets it in. A network whose own relay is another one of that list reaches
// the control plane there all the same, through a door, whichever list names
// the relay with its access key: the network's machine knows the control
// plane only through that relay. The endpoint ends up at the second relay of
// the list when the first is named without the key it asks for, or when the
// first is down as the server starts; when the second goes down later, the
// endpoint moves to the first and the door there makes way for it.
TEST_F(ControlProgram, ARelayOfTheServersListThatItsEndpointIsNotAtGetsADoorForTheNetworkOnIt) {
  struct Case {
    std::string what;
    bool server_names_the_key;
    bool down_at_the_start;
    bool then_the_second_stops;
  };
  const std::vector<Case> cases{
      {"the server's list names the relay without its key", false, false, false},
      {"the relay is down as the server starts", true, true, true},
  };
  const std::string b_port = std::to_string(free_tcp_port());
  Program second(dir_.path(),
                 {"--dev", "--http-bind", "127.0.0.1:" + b_port, "--state-dir", (dir_ / "second").string()}, {},
                 "quorvel-relay");
  ASSERT_TRUE(second.wait_for_lines(2)) << second.err();
  const auto authority = testing::make_test_authority(dir_.path(), "127.0.0.1", "IP:127.0.0.1");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    std::filesystem::remove_all(state());
    const auto relay_state = dir_ / ("first-" + std::to_string(round));
    const std::string port = std::to_string(free_tcp_port());
    auto first = [&] {
      auto p = std::make_unique<Program>(
          dir_.path(),
          std::vector<std::string>{"--hostname", "127.0.0.1", "--cert", authority.server.string(), "--key",
                                   authority.server_key.string(), "--https-bind", "127.0.0.1:" + port,
                                   "--http-bind", "127.0.0.1:0", "--quic-bind", "127.0.0.1:0", "--state-dir",
                                   relay_state.string()},
          std::map<std::string, std::string>{}, "quorvel-relay");
      EXPECT_TRUE(p->wait_for_lines(3)) << p->out() << p->err();
      return p;
    };
    auto relay = first();
    auto key = testing::file_text(relay_state / "access-keys");
    key.pop_back();
    if (c.down_at_the_start) relay->stop();
    const std::string url = "https://127.0.0.1:" + port + "/";
    ASSERT_EQ(control({"network", "create", "office"}).status, 0);
    const auto own = control({"relay", "set", "--network", "office", url + "#" + key});
    ASSERT_EQ(own.status, 0) << own.err;
    const auto set = control({"relay", "set", c.server_names_the_key ? url + "#" + key : url,
                              "http://127.0.0.1:" + b_port + "/"});
    ASSERT_EQ(set.status, 0) << set.err;

    const std::map<std::string, std::string> env{{"SSL_CERT_FILE", authority.ca.string()},
                                                 {"SPDLOG_LEVEL", "\x01unset"}};
    Program run(dir_.path(), {"--state-dir", state().string(), "run"}, env);
    ASSERT_TRUE(run.wait_for_lines(3)) << run.out() << run.err();
    if (c.down_at_the_start) relay = first();
    const auto ticket = machine_ticket();
    ASSERT_EQ(mesh::decode_join_ticket(ticket)->control_addrs.relays, std::vector<std::string>{url});
    auto join = [&](const std::string& name, const std::string& with) {
      return testing::run(dir_.path(),
                          {"--state-dir", (dir_ / (name + "-" + std::to_string(round))).string(), "join", with},
                          {{"SSL_CERT_FILE", authority.ca.string()}, {"QUORVEL_DEVICE_NAME", name}}, "quorveld");
    };
    const auto joined = join("nas", ticket);
    EXPECT_EQ(joined.status, 0) << joined.err << run.out();
    if (c.then_the_second_stops) {
      second.stop();
      // The server's log is its standard output.
      const std::string made_way = "closing the door: the control server's endpoint is at this relay now";
      for (int i = 0; i < 600 && run.out().find(made_way) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(run.out().find(made_way), std::string::npos) << run.out();
      const auto later = join("backup", machine_ticket());
      EXPECT_EQ(later.status, 0) << later.err << run.out();
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
  }
}

// The files of the registry that a process holds open but that were
// removed under it: what it writes there is lost.
std::vector<std::string> removed_files_held(pid_t pid, const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with(folder.string()) && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

// One-shot commands beside a running server, as people use them: each
// sees what the other committed at once, and nothing either committed is
// lost to a stop or to a kill of the server.
TEST_F(ControlProgram, CommandsBesideARunningServerAndTheDevicesItJoinsAreKept) {
  const std::string port = std::to_string(free_tcp_port());
  Program relay(dir_.path(), {"--dev", "--http-bind", "127.0.0.1:" + port, "--state-dir", (dir_ / "relay").string()},
                {}, "quorvel-relay");
  ASSERT_TRUE(relay.wait_for_lines(2)) << relay.err();
  const std::string url = "http://127.0.0.1:" + port + "/";
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  ASSERT_EQ(control({"relay", "set", url}).status, 0);

  auto serve = [&] { return ControlProgram::serve(3); };
  auto machine_key = [&] { return machine_ticket(); };
  auto devices = [&] {
    std::map<std::string, proto::DeviceStatus> out;
    auto s = open_store();
    auto locked = s->lock();
    const auto id = store::store_network_id(locked, "office");
    EXPECT_TRUE(id);
    if (!id) return out;
    const auto listed = store::store_list_devices(locked, *id);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& d : *listed) out[d.name] = d.status;
    return out;
  };
  auto check_files = [&](const Program& run) {
    EXPECT_EQ(removed_files_held(run.pid(), state()), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(state() / "control.db-wal"));
    EXPECT_TRUE(std::filesystem::exists(state() / "control.db-shm"));
  };

  {
    auto run = serve();
    // A key made beside the server joins at once, and the server's join is
    // the next command's to see.
    auto joined = join("nas", machine_key());
    EXPECT_EQ(joined.status, 0) << joined.err << run->out();
    EXPECT_TRUE(joined.out.starts_with("joined the network as nas\n")) << joined.out;
    check_files(*run);
    auto r = control({"relay", "set", url});
    EXPECT_EQ(r.status, 0) << r.err;
    r = control({"network", "domain", "office", "corp"});
    EXPECT_EQ(r.status, 0) << r.err;
    {
      auto s = open_store();
      auto locked = s->lock();
      store::SettingsChange approval;
      approval.approve_devices = true;
      ASSERT_TRUE(store::store_update_settings(locked, *store::store_network_id(locked, "office"), approval));
    }
    joined = join("printer", machine_key());
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_NE(joined.out.find("an admin has to say yes to this machine"), std::string::npos) << joined.out;
    r = control({"approve", "office", "printer"});
    EXPECT_EQ(r.status, 0) << r.err;
    check_files(*run);
    EXPECT_EQ(run->stop(), 0) << run->err();
  }
  EXPECT_EQ(devices(), (std::map<std::string, proto::DeviceStatus>{{"nas", proto::DeviceStatus::Active},
                                                                   {"printer", proto::DeviceStatus::Active}}));
  EXPECT_EQ(control({"network", "domain", "office"}).out, "corp.quorvel\n");

  {
    auto run = serve();
    const auto ticket = machine_key();
    auto joined = join("camera", ticket);
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(control({"approve", "office", "camera"}).status, 0);
    check_files(*run);
    const auto spare = mesh::decode_join_ticket(machine_key());
    ASSERT_TRUE(spare);
    run->kill_group();
    run->wait();
    auto s = open_store();
    auto locked = s->lock();
    EXPECT_EQ(store::store_join_key_live(locked, spare->key, 0).value_or(false), true);
    auto check = locked.db().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
  }
  EXPECT_EQ(devices().count("camera"), 1u);
  EXPECT_EQ(devices()["camera"], proto::DeviceStatus::Active);
}

// Without relays a control plane is known only by its direct addresses, port
// included: a machine joined before and a ticket made before still find it
// after it restarts, since it binds the port it first bound again. A port
// that something else holds meanwhile is said, and another one serves.
// The first admin ticket, made before the server ever ran, names the port
// that `run` then serves on and this computer's address on it, so that a
// machine joins with it; where the computer has no address that other
// machines reach and there are no relays, the ticket says that it names no
// way to the control plane.
TEST_F(ControlProgram, TicketsMadeBeforeTheFirstRunNameWhereItServes) {
  {
    p2p::testing::Netns ns("firstticket");
    ns.sh("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && "
          "ip link set v1 up");
    const p2p::testing::InNamespace inside(ns);
    const auto created = control({"network", "create", "office"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err.find("warning"), std::string::npos) << created.err;
    const auto first = created.out.substr(0, created.out.find('\n'));
    const auto ticket = mesh::decode_join_ticket(first);
    ASSERT_TRUE(ticket) << ticket.error().text();
    std::optional<std::uint16_t> kept;
    {
      auto s = open_store();
      auto locked = s->lock();
      kept = store::store_endpoint_port(locked).value_or(std::nullopt);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(ticket->control_addrs.direct, std::vector<std::string>{"10.77.0.1:" + std::to_string(*kept)});
    auto server = serve(4, {{"QUORVEL_LOG", "\x01unset"}});
    // The admin's computer joins with it, as the app does.
    std::string joined = "not tried";
    quorvel::testing::run([&](auto ex) -> Task<void> {
      auto endpoint = p2p::testing::must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}));
      auto joining = mesh::ticket_join(real_clock(), *endpoint, *ticket, quorvel::testing::info_of("alice-laptop"));
      auto result = co_await std::move(joining);
      joined = result ? "joined" : result.error().error.text();
      co_await endpoint->close();
    });
    EXPECT_EQ(joined, "joined");
    EXPECT_EQ(server->stop(), 0) << server->err();
  }
  std::filesystem::remove_all(state());
  p2p::testing::Netns alone("noaddress");
  const p2p::testing::InNamespace inside(alone);
  const auto created = control({"network", "create", "office"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("\nwarning: this ticket names no way to reach the control plane: it has no relays, and "
                             "this computer no address that other machines reach; give it relays with "
                             "`quorvel-control relay set`\n"),
            std::string::npos)
      << created.err;
}

TEST_F(ControlProgram, MachinesAndTicketsOutliveRestartsWithoutRelays) {
  p2p::testing::Netns ns("keptport");
  // An address of the machine's own: loopback is no address for tickets.
  ns.sh("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && "
        "ip link set v1 up");
  const p2p::testing::InNamespace inside(ns);
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const std::map<std::string, std::string> quiet{{"SPDLOG_LEVEL", "\x01unset"}, {"QUORVEL_LOG", "\x01unset"}};
  auto serve = [&] { return ControlProgram::serve(4, quiet); };
  auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };
  auto times_in = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  auto server = serve();
  const auto spare = machine_ticket();
  ASSERT_EQ(join("nas", machine_ticket()).status, 0);
  std::map<std::string, std::string> daemon_env = quiet;
  daemon_env["QUORVEL_DEVICE_NAME"] = "nas";
  Program nas(dir_.path(), {"--state-dir", (dir_ / "nas").string(), "run"}, daemon_env, "quorveld");
  ASSERT_TRUE(until([&] { return nas.err().find("online at the control plane") != std::string::npos; }))
      << nas.err();
  for (std::size_t restart = 1; restart <= 2; ++restart) {
    EXPECT_EQ(server->stop(), 0) << server->err();
    server = serve();
    EXPECT_TRUE(until([&] { return times_in(nas.err(), "reconnected to the control plane") >= restart; }))
        << "restart " << restart << ":\n" << nas.err();
  }
  const auto joined = join("camera", spare);
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(server->stop(), 0) << server->err();

  std::optional<std::uint16_t> kept;
  {
    auto s = open_store();
    auto locked = s->lock();
    kept = store::store_endpoint_port(locked).value_or(std::nullopt);
  }
  ASSERT_TRUE(kept);
  const int holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(*kept);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  server = serve();
  EXPECT_NE(server->out().find("the control plane's UDP port " + std::to_string(*kept) + " is taken ("),
            std::string::npos)
      << server->out();
  EXPECT_EQ(server->stop(), 0) << server->err();
  ::close(holder);
  {
    auto s = open_store();
    auto locked = s->lock();
    EXPECT_EQ(store::store_endpoint_port(locked).value_or(std::nullopt), kept) << "the first port stays the one kept";
  }
  EXPECT_EQ(nas.stop(), 0) << nas.err();
}

// The main job as people start it: from a clean state folder until it says
// the daemon is online, then Ctrl-C ends every program cleanly. It runs in a
// network namespace of its own, so that its programs reach nothing but each
// other.
TEST_F(ControlProgram, TheMainJobServesFromACleanStateFolderUntilCtrlC) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  ASSERT_TRUE(source && *source) << "QV_SOURCE_DIR names the source tree (ctest sets it)";
  const auto build = testing::program_path("quorvel-control").parent_path().parent_path();
  p2p::testing::Netns ns("mainjob");
  const auto run_dir = dir_ / "run";
  Program job(dir_.path(),
              {"ip", "netns", "exec", ns.name(), "bash", (std::filesystem::path(source) / "scripts" / "run").string()},
              {{"QUORVEL_RUN_DIR", run_dir.string()},
               {"QV_BUILD_DIR", build.string()},
               {"DISPLAY", "\x01unset"},
               {"WAYLAND_DISPLAY", "\x01unset"}},
              "/usr/bin/env");
  const std::string online = "is online in the network local";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (job.out().find(online) == std::string::npos && job.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(job.out().find(online), std::string::npos) << job.out() << job.err()
                                                       << testing::file_text(run_dir / "control.log");
  // Every program printed its version first.
  for (const char* program : {"quorvel ", "quorveld ", "quorvel-control ", "quorvel-network ", "quorvel-net ",
                              "quorvel-relay "})
    EXPECT_NE(("\n" + job.out()).find(std::string("\n") + program), std::string::npos) << program << job.out();
  EXPECT_EQ(testing::file_text(run_dir / "control.log").find("error"), std::string::npos)
      << testing::file_text(run_dir / "control.log");
  job.signal(SIGINT);
  EXPECT_EQ(job.wait(), 130) << job.err();
  EXPECT_EQ(job.err().find("did not stop cleanly"), std::string::npos) << job.err();
  EXPECT_EQ(job.err().find("ended by itself"), std::string::npos) << job.err();
}

TEST_F(ControlProgram, DatabaseOfTheFirstSchemaIsMigratedByAnyCommand) {
  (void)id();  // the key of the control plane that made the database
  {
    auto db = store::sql::Database::open(state() / "control.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(store::migrations()[0].sql));
    ASSERT_TRUE(db->exec("PRAGMA user_version = 1"));
    ASSERT_TRUE(db->execute("INSERT INTO networks (id, name, policy, created_ms, range_v4, range_v6) "
                            "VALUES ('n1', 'office', 0, 1, x'c6121000', x'fd0102030405000000000000000000000000')"));
  }
  const auto r = control({"key", "create", "office", "--agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = open_store();
  auto locked = s->lock();
  EXPECT_EQ(store::schema_version(locked.db()).value_or(-1), store::latest_schema_version());
  EXPECT_EQ(control({"network", "domain", "office"}).out, "office.quorvel\n");
}

// Keys are made one command after another while the whole burst is killed
// at some moment; every key whose ticket was printed must work afterwards,
// in a database that checks out whole.
TEST_F(ControlProgram, EveryPrintedKeySurvivesAKillDuringABurstOfWrites) {
  ASSERT_EQ(control({"network", "create", "office"}).status, 0);
  const auto tickets = dir_ / "tickets";
  const std::string loop = "while '" + testing::program_path("quorvel-control").string() + "' --state-dir '" +
                           state().string() + "' key create office --agent --ttl 0 >> '" + tickets.string() +
                           "' 2>/dev/null; do :; done";
  Program burst(dir_.path(), {"-c", loop}, {}, "/bin/bash");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const std::string so_far = testing::file_text(tickets);
    if (std::count(so_far.begin(), so_far.end(), '\n') >= 40 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  burst.kill_group();
  burst.wait();

  const std::string text = testing::file_text(tickets);
  auto printed = lines_of(text.substr(0, text.rfind('\n') + 1));
  ASSERT_GE(printed.size(), 40u);
  auto s = open_store();
  ASSERT_TRUE(s);
  auto locked = s->lock();
  for (const auto& line : printed) {
    const auto ticket = mesh::decode_join_ticket(line);
    ASSERT_TRUE(ticket) << line;
    EXPECT_EQ(store::store_join_key_live(locked, ticket->key, 0).value_or(false), true) << line;
  }
  auto check = locked.db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->step().value_or(false));
  EXPECT_EQ(check->text(0), "ok");
}

}  // namespace
}  // namespace quorvel::control
