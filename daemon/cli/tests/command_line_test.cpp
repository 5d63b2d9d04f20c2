// quorveld as a person's shell runs it: exit statuses and streams of help,
// version, usage errors and refusals; the state directory it chooses; what
// the one-shot commands print and which files they make.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/private_file.hpp"
#include "control/cli/tests/program.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/membership.hpp"
#include "proto/address.hpp"
#include "proto/body.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Ran;
using testing::TempDir;

constexpr const char* unset = "\x01unset";

struct Shell {
  TempDir dir;
  fs::path state = dir.path / "state";
  std::map<std::string, std::string> env{{"QUORVEL_AGENT_DIR", unset},
                                         {"XDG_DATA_HOME", (dir.path / "data").string()},
                                         {"XDG_CONFIG_HOME", (dir.path / "config").string()}};

  Ran run(std::vector<std::string> args) { return quorvel::testing::run(dir.path, std::move(args), env, "quorveld"); }
  Ran in_state(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state.string()});
    return run(std::move(args));
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommandLine, StatusesAndStreams) {
  Shell shell;
  const struct {
    std::vector<std::string> args;
    int status;
    char stream;  // where the text goes: 'o' standard output, 'e' standard error
    std::string contains;
  } cases[] = {
      {{}, 2, 'e', "Usage: quorveld [OPTIONS] <COMMAND>"},
      {{"--version"}, 0, 'o', "quorveld 0.5.0-beta (build 314)\n"},
      {{"-V"}, 0, 'o', "quorveld 0.5.0-beta (build 314)\n"},
      {{"--help"}, 0, 'o', "Show this machine's audit log: every request it served or refused"},
      {{"help", "subnet"}, 0, 'o', "Offer a network, such as 192.168.1.0/24, or one address"},
      {{"trust", "--help"}, 0, 'o',
       "With an endpoint ID (e.g. from `quorveld id`, or `quorvel --print-id` for the app), that device may do "
       "everything here."},
      {{"screen-helper", "--help"}, 0, 'o', "--view-only"},
      {{"subnet"}, 2, 'e', "Usage: quorveld subnet"},
      {{"exit"}, 2, 'e', "Usage: quorveld exit"},
      {{"usb"}, 2, 'e', "Usage: quorveld usb"},
      {{"service"}, 2, 'e', "Usage: quorveld service"},
      {{"bogus"}, 2, 'e', "quorveld: unknown command 'bogus'\n"},
      {{"exit", "maybe"}, 2, 'e', "quorveld: unknown command 'maybe'\nTry 'quorveld exit --help'"},
      {{"join"}, 2, 'e', "quorveld: TICKET is required\n"},
      {{"trust", "--reset", std::string(64, 'a')}, 2, 'e', "excludes"},
      {{"subnet", "offer", "office"}, 2, 'e', "office is not a network; write it as 192.168.1.0/24, or as one address"},
      {{"subnet", "offer", "10.1.0.0/x"}, 2, 'e', "10.1.0.0/x is not a network; its length is a number"},
      {{"usb", "share", "403:6001"}, 2, 'e', "403:6001 is not an ID such as 0403:6001"},
      {{"usb", "share", "usb1"}, 2, 'e', "usb1 is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2"},
      {{"audit", "--tail", "-1"}, 2, 'e', "--tail"},
      {{"run", "--detach-grace", "1e3"}, 2, 'e', "--detach-grace"},
      {{"in-job", "--line", "-c"}, 2, 'e', "-c"},
      {{"in-job", "--line", "ls"}, 1, 'e', "accounts for commands work on Windows machines only\n"},
      {{"as-account", "--account", ".\\ops", "--name", "b", "--line", "-c"}, 1, 'e',
       "accounts for commands work on Windows machines only\n"},
      {{"as-account", "--account", "ops", "--name", "b", "--line", "x"}, 1, 'e',
       "cannot run as ops: write .\\ops for a user of the machine itself, or DOMAIN\\ops\n"},
      {{"as-account", "--account", "NT AUTHORITY\\LOCAL SERVICE", "--password", "--name", "b", "--line", "x"}, 1, 'e',
       "cannot run as NT AUTHORITY\\LOCAL SERVICE: NT AUTHORITY\\LOCAL SERVICE needs no password: Windows has it\n"},
      {{"service-run"}, 1, 'e', "Error: service-run is only used by the Windows service manager\n"},
      {{"exit", "withdraw"}, 1, 'e', "Error: this machine is not offered as an exit\n"},
      {{"trust", "not\nan id"}, 1, 'e', "\\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Ran r = c.args.empty() ? shell.run({}) : shell.in_state(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& text = c.stream == 'o' ? r.out : r.err;
    EXPECT_NE(text.find(c.contains), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    // An error stays on its lines: every message is made one line.
    if (c.status == 1 && r.err.starts_with("Error: ")) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), r.err.find("Caused by:") == std::string::npos ? 1 : 3)
          << r.err;
    }
  }

  const Ran help = shell.run({"--help"});
  for (const char* hidden : {"screen-helper", "service-run", "admin-files", "in-job", "as-account"})
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  for (const char* shown : {"id ", "join ", "leave ", "trust ", "subnet ", "exit ", "https ", "usb ", "run ", "audit ",
                            "service "})
    EXPECT_NE(help.out.find(std::string("\n  ") + shown), std::string::npos) << shown;
  // Joining is offered with a ticket only: nothing hands out a join key
  // alone, and a control plane ID names no address to reach it by.
  const Ran join_help = shell.run({"join", "--help"});
  EXPECT_NE(join_help.out.find("Join ticket (qvj…)"), std::string::npos) << join_help.out;
  // The usage names the ticket as the list below does, and no hidden word.
  EXPECT_NE(join_help.out.find("Usage: quorveld join [OPTIONS] <TICKET>\n"), std::string::npos) << join_help.out;
  EXPECT_EQ(join_help.out.find("[]"), std::string::npos) << join_help.out;
  for (const std::string& offer : {"KEY", "control plane ID", "<key>"}) {
    EXPECT_EQ(join_help.out.find(offer), std::string::npos) << offer << "\n" << join_help.out;
    EXPECT_EQ(help.out.find(offer), std::string::npos) << offer;
  }
  // -h gives the short about text, --help the long one.
  EXPECT_EQ(shell.run({"trust", "-h"}).out.find("With an endpoint ID"), std::string::npos);
}

TEST(CommandLine, TheStateDirectoryIsTheOptionThenTheVariableThenTheUsersOwn) {
  Shell shell;
  const fs::path from_env = shell.dir.path / "from-env";
  const fs::path from_option = shell.dir.path / "from-option";
  const fs::path own = shell.dir.path / "data" / "Quorvel" / "agent";

  const Ran plain = shell.run({"id"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists(own / "device.key"));

  shell.env["QUORVEL_AGENT_DIR"] = from_env.string();
  const Ran by_env = shell.run({"--system", "id"});
  ASSERT_EQ(by_env.status, 0) << by_env.err;
  EXPECT_TRUE(fs::exists(from_env / "device.key"));
  EXPECT_NE(by_env.out, plain.out);

  // The option wins over the variable, before or after the subcommand.
  const Ran by_option = shell.run({"id", "--state-dir", from_option.string(), "--system"});
  ASSERT_EQ(by_option.status, 0) << by_option.err;
  EXPECT_EQ(shell.run({"--state-dir", from_option.string(), "id"}).out, by_option.out);
  EXPECT_NE(by_option.out, by_env.out);
}

TEST(CommandLine, IdMakesOnlyTheFolderAndTheKey) {
  Shell shell;
  const Ran first = shell.in_state({"id"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.size(), 65u);
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(entries_of(shell.state), std::vector<std::string>{"device.key"});
  EXPECT_EQ(mode_of(shell.state), 0700u);
  EXPECT_EQ(mode_of(shell.state / "device.key"), 0600u);
  EXPECT_EQ(shell.in_state({"id"}).out, first.out);
}

TEST(CommandLine, IdOfAMemberShowsItsPrivateNameAndAddressesFromTheCachedMap) {
  Shell shell;
  const std::string id = shell.in_state({"id"}).out.substr(0, 64);
  const auto control = crypto::SecretKey::generate().public_key();
  mesh::Membership m;
  m.control = crypto::to_hex(control);
  m.network = "home";
  ASSERT_TRUE(mesh::save_membership(m, shell.state));
  EXPECT_EQ(shell.in_state({"id"}).err, "") << "no map cached yet";

  proto::Map map;
  map.ranges.v4.octets = {198, 18, 16, 0};
  map.ranges.v6.octets = {0xfd, 1, 2, 3, 4, 5};
  map.label = "home";
  map.me.id = *crypto::parse_endpoint_id(id);
  map.me.name = "nas";
  map.me.v4 = proto::Ipv4Addr{{198, 18, 16, 9}};
  std::vector<std::uint8_t> file(control.begin(), control.end());
  proto::encode_body_append(file, map);
  ASSERT_TRUE(write_private_file(shell.state / "network_map", file));
  const Ran shown = shell.in_state({"id"});
  EXPECT_EQ(shown.out, id + "\n");
  EXPECT_EQ(shown.err, "name  nas.home.quorvel\nIPv4  198.18.16.9\nIPv6  " +
                           proto::private_ipv6(map.ranges, map.me.id).to_string() + "\n");

  // A map of another control plane is not this network's.
  file.front() ^= 1;
  ASSERT_TRUE(write_private_file(shell.state / "network_map", file));
  EXPECT_EQ(shell.in_state({"id"}).err, "");
}

// A run of quorveld on the shell's state folder, killed when it has not
// ended within 30 seconds.
struct Bounded {
  int status = -1;
  std::string err;
  bool ended = false;
};
Bounded bounded_run(Shell& shell, const std::vector<std::string>& command) {
  std::vector<std::string> args{"--state-dir", shell.state.string()};
  args.insert(args.end(), command.begin(), command.end());
  quorvel::testing::Program program(shell.dir.path, args, shell.env, "quorveld");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (program.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Bounded out;
  out.ended = !program.running();
  if (!out.ended) program.kill_group();
  out.status = program.wait();
  out.err = program.err();
  return out;
}

// The state files are this user's plain files of a sane size: a FIFO, a
// link, another user's file or a huge one is refused at once, never waited
// on, followed or parsed.
TEST(CommandLine, StateFilesThatAreNotThisUsersPlainFilesOfASaneSizeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives a file to another user";
  mesh::Membership m;
  m.control = crypto::to_hex(crypto::SecretKey::generate().public_key());
  m.network = "home";
  m.name = "nas";
  const std::string membership = mesh::membership_toml(m);
  const struct {
    std::string name;
    std::string file;
    std::vector<std::string> command;
    std::function<void(const fs::path&)> make;
    std::string why;
  } cases[] = {
      {"a FIFO key", "device.key", {"id"}, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "is not safe to use: it is not a plain file"},
      {"a FIFO key when serving", "device.key", {"run"}, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "is not safe to use: it is not a plain file"},
      {"a FIFO membership", "control.toml", {"id"}, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "is not safe to use: it is not a plain file"},
      {"a link to another user's membership", "control.toml", {"id"},
       [&](const fs::path& p) {
         const fs::path theirs = p.parent_path().parent_path() / "theirs.toml";
         std::ofstream(theirs) << membership;
         (void)::chown(theirs.c_str(), 65534, 65534);
         fs::create_symlink(theirs, p);
       },
       "is not safe to use: it is a link, not a file"},
      {"another user's membership", "control.toml", {"id"},
       [&](const fs::path& p) {
         std::ofstream(p) << membership;
         (void)::chown(p.c_str(), 65534, 65534);
       },
       "is not safe to use: it belongs to another user (uid 65534)"},
      {"a membership with a name of 2 MB", "control.toml", {"id"},
       [&](const fs::path& p) {
         mesh::Membership big = m;
         big.name = std::string(2 * 1024 * 1024, 'n');
         std::ofstream(p) << mesh::membership_toml(big);
       },
       "is larger than 1048576 bytes"},
      {"a FIFO audit log", "audit.log", {"audit"}, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "is not safe to use: it is not a plain file"},
      {"an audit log of 40 MB", "audit.log", {"audit"},
       [](const fs::path& p) {
         std::ofstream(p).put('\n');
         fs::resize_file(p, 40 * 1024 * 1024);
       },
       "is larger than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    Shell shell;
    fs::create_directories(shell.state);
    fs::permissions(shell.state, fs::perms::owner_all);
    c.make(shell.state / c.file);
    const Bounded ran = bounded_run(shell, c.command);
    EXPECT_TRUE(ran.ended) << c.name << ": still waiting after 30 seconds";
    EXPECT_EQ(ran.status, 1) << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find((shell.state / c.file).string() + " " + c.why), std::string::npos)
        << c.name << ": " << ran.err;
  }
}

TEST(CommandLine, CommandsThatOnlyShowMakeNothing) {
  Shell shell;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"audit"}, "no audit log yet (" + (shell.state / "audit.log").string() + ")\n"},
      {{"audit", "--verify"}, "no audit log yet (" + (shell.state / "audit.log").string() + ")\n"},
      {{"subnet", "list"}, "this machine offers no network: `quorveld subnet offer 192.168.1.0/24`\n"},
      {{"exit", "status"}, "this machine is not an exit: `quorveld exit offer` offers it\n"},
      {{"trust"}, "trusted here without a control plane: nobody\n"},
      {{"trust", "--reset"}, "this machine is not in a network, so there are no rules to forget\n"},
      {{"service", "status"}, "quorveld: not installed\n"},
      {{"usb", "list"}, "nothing is shared: `quorveld usb share 0403:6001`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Ran r = shell.in_state(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // Every command secures the state directory first, but makes none to
    // show nothing; forgetting rules is a change, even with none to forget.
    const bool changes = c.args == std::vector<std::string>{"trust", "--reset"};
    EXPECT_EQ(fs::exists(shell.state), changes);
    fs::remove_all(shell.state);
    if (changes) continue;
    std::vector<std::string> system{"--system"};
    system.insert(system.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(shell.in_state(system).status, 0);
    EXPECT_FALSE(fs::exists(shell.state));
  }
  EXPECT_EQ(shell.in_state({"--system", "subnet", "list"}).out,
            "this machine offers no network: `quorveld --system subnet offer 192.168.1.0/24`\n");
}

TEST(CommandLine, LeaveForgetsTheNetworkAndKeepsWhatIsTheMachinesOwn) {
  Shell shell;
  ASSERT_EQ(shell.in_state({"id"}).status, 0);
  mesh::Membership m;
  m.control = crypto::to_hex(crypto::SecretKey::generate().public_key());
  m.network = "home";
  ASSERT_TRUE(mesh::save_membership(m, shell.state));
  const std::vector<std::string> network_files{"signed_rules", "control_peers", "control_ports", "run_as",
                                               "run_as.damaged", "network_map", "subnet_refused", "exit_refused", "exit_known",
                                               "https-authority.key", "https-trusted"};
  const std::vector<std::string> own_files{"trusted_peers", "audit.log", "subnet_offers", "exit_offer"};
  for (const auto& name : network_files) std::ofstream(shell.state / name) << "x\n";
  for (const auto& name : own_files) std::ofstream(shell.state / name) << "x\n";
  fs::create_directories(shell.state / "https" / "behind");
  std::ofstream(shell.state / "https" / "trust");
  std::ofstream(shell.state / "https" / "behind" / "nas.office.quorvel.csr") << "x\n";

  // A membership that cannot be removed stops the command before anything else goes.
  fs::rename(shell.state / "control.toml", shell.dir.path / "control.toml");
  fs::create_directories(shell.state / "control.toml" / "in-the-way");
  const Ran stuck = shell.in_state({"leave"});
  EXPECT_EQ(stuck.status, 1);
  EXPECT_TRUE(stuck.err.starts_with("Error: ")) << stuck.err;
  EXPECT_EQ(stuck.out, "");
  EXPECT_TRUE(fs::exists(shell.state / "control_peers"));
  EXPECT_TRUE(fs::exists(shell.state / "https" / "trust"));
  fs::remove_all(shell.state / "control.toml");
  fs::rename(shell.dir.path / "control.toml", shell.state / "control.toml");

  const Ran left = shell.in_state({"leave"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "left the network; only devices in trusted_peers can connect now (restart the agent to apply)\n");
  std::vector<std::string> kept = own_files;
  kept.push_back("device.key");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries_of(shell.state), kept);

  // Out of every network there is nothing to leave.
  const Ran again = shell.in_state({"leave"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: this machine is not in a network, so it has none to leave\n");
  EXPECT_EQ(entries_of(shell.state), kept);
}

TEST(CommandLine, OffersAreKeptInTheStateDirectory) {
  Shell shell;
  const auto out_of = [&](std::vector<std::string> args) {
    const Ran r = shell.in_state(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(out_of({"exit", "offer"}),
            "this machine offers to be an exit; a running agent notices by itself\n"
            "nobody can use it before an admin approves it, on the Machines page of the app\n"
            "`quorveld exit status` shows what became of it\n");
  EXPECT_TRUE(out_of({"exit", "offer"}).starts_with("this machine was offered already\n"));
  EXPECT_EQ(out_of({"exit", "status"}), "offered, and not in use: this machine is in no network\n");
  EXPECT_EQ(out_of({"exit", "withdraw"}),
            "this machine is no longer an exit; a running agent ends its connections in a moment\n");

  EXPECT_TRUE(out_of({"subnet", "offer", "10.0.0.5/32"}).starts_with("this machine offers 10.0.0.5; a running"));
  EXPECT_TRUE(out_of({"subnet", "offer", "10.0.0.5"}).starts_with("10.0.0.5 was offered already\n"));
  out_of({"subnet", "offer", "fd00:1234:5678:9abc::/64"});
  out_of({"subnet", "offer", "10.0.0.0/24"});
  EXPECT_EQ(out_of({"subnet", "list"}),
            "10.0.0.5              not in use: this machine is in no network\n"
            "fd00:1234:5678:9abc::/64  not in use: this machine is in no network\n"
            "10.0.0.0/24           not in use: this machine is in no network\n");
  EXPECT_EQ(quorvel::testing::file_text(shell.state / "subnet_offers"),
            "# Networks that Quorvel may make reachable through this machine, if an admin approves them.\n"
            "10.0.0.5/32\nfd00:1234:5678:9abc::/64\n10.0.0.0/24\n");
  const Ran loopback = shell.in_state({"subnet", "offer", "127.0.0.0/8"});
  EXPECT_EQ(loopback.status, 1);
  EXPECT_NE(loopback.err.find("127.0.0.0/8 cannot be offered"), std::string::npos) << loopback.err;
  EXPECT_EQ(out_of({"subnet", "withdraw", "10.0.0.5"}),
            "this machine no longer offers 10.0.0.5; a running agent ends its connections in a moment\n");
  EXPECT_EQ(shell.in_state({"subnet", "withdraw", "10.0.0.5"}).err, "Error: this machine does not offer 10.0.0.5\n");

  EXPECT_EQ(out_of({"usb", "share", "ABCD:EF01"}),
            "this machine shares abcd:ef01; a running agent notices by itself\n"
            "only devices that an admin gives the usb permission can take it over\n");
  EXPECT_EQ(out_of({"usb", "share", "abcd:ef01"}),
            "abcd:ef01 was shared already\nonly devices that an admin gives the usb permission can take it over\n");
  out_of({"usb", "share", "1-1.2"});
  EXPECT_EQ(quorvel::testing::file_text(shell.state / "usb-shared"),
            "# USB devices this machine shares: vendor:product IDs, or bus IDs. See quorveld usb.\nabcd:ef01\n1-1.2\n");
  EXPECT_EQ(out_of({"usb", "unshare", "abcd:ef01"}), "this machine no longer shares abcd:ef01\n");
  EXPECT_EQ(shell.in_state({"usb", "unshare", "abcd:ef01"}).err, "Error: this machine does not share abcd:ef01\n");
  EXPECT_NE(out_of({"usb", "list"}).find("shared: 1-1.2\n"), std::string::npos);

  Shell other;
  const std::string peer = other.in_state({"id"}).out.substr(0, 64);
  std::string upper = peer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(out_of({"trust", upper}), "trusted " + peer + "\n");
  EXPECT_EQ(out_of({"trust", peer}), peer + " was already trusted\n");
  EXPECT_TRUE(out_of({"trust"}).starts_with("trusted here without a control plane: " + peer + "\n"));
  EXPECT_EQ(shell.in_state({"leave"}).err, "Error: this machine is not in a network, so it has none to leave\n");
  EXPECT_TRUE(fs::exists(shell.state / "trusted_peers"));
  EXPECT_TRUE(fs::exists(shell.state / "subnet_offers"));
}

// What the machine serves over HTTPS is chosen in serve.json and
// serve-admins; the running agent's front reads them.
TEST(CommandLine, HttpsServeListIsKeptInTheStateDirectory) {
  Shell shell;
  const auto out_of = [&](std::vector<std::string> args) {
    const Ran r = shell.in_state(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const fs::path serve_file = shell.state / "https" / "serve.json";
  EXPECT_EQ(out_of({"https", "serve", "3100"}),
            "this machine serves its own name -> 3100 over HTTPS; a running agent takes it within seconds\n"
            "devices reach it where a rule allows port 443 on this machine; `quorveld https` shows how it goes\n");
  EXPECT_EQ(out_of({"--system", "https", "serve", "nas.lan:80", "--name", "App.Office.Quorvel.", "--host", "nas"}),
            "this machine serves app.office.quorvel -> nas.lan:80 (Host: nas) over HTTPS; a running agent takes it "
            "within seconds\n"
            "devices reach it where a rule allows port 443 on this machine; `quorveld --system https` shows how it "
            "goes\n");
  EXPECT_TRUE(out_of({"https", "serve", "3200"}).starts_with("this machine now serves its own name -> 3200 over"));
  EXPECT_EQ(quorvel::testing::file_text(serve_file),
            "[\n  {\n    \"name\": \"app.office.quorvel\",\n    \"to\": \"nas.lan:80\",\n    \"host\": \"nas\"\n  },\n"
            "  {\n    \"name\": null,\n    \"to\": \"3200\",\n    \"host\": null\n  }\n]");

  // A target that passes requests nowhere, and a 17th front, change nothing.
  const std::string before = quorvel::testing::file_text(serve_file);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"https", "serve", "0"}, "Error: port 0 is no port\n"},
      {{"https", "serve", "10.0.0.1"}, "Error: 10.0.0.1 needs a port, such as 10.0.0.1:80\n"},
      {{"https", "serve", "80", "--name", "a..b"}, "Error: a..b is not a name\n"},
      {{"https", "stop", "other.office.quorvel"}, "Error: this machine serves nothing under other.office.quorvel\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[2]);
    const Ran r = shell.in_state(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(quorvel::testing::file_text(serve_file), before);
  }
  for (int i = 0; i < 14; ++i) out_of({"https", "serve", "80", "--name", "n" + std::to_string(i) + ".office.quorvel"});
  EXPECT_EQ(shell.in_state({"https", "serve", "80", "--name", "last.office.quorvel"}).err,
            "Error: a machine serves at most 16 things\n");
  // Replacing one of the sixteen is no 17th.
  EXPECT_TRUE(out_of({"https", "serve", "81", "--name", "n0.office.quorvel"}).starts_with("this machine now serves"));

  EXPECT_EQ(out_of({"https", "stop", "APP.office.quorvel."}), "stopped; a running agent takes it within seconds\n");
  EXPECT_EQ(out_of({"https", "stop"}), "stopped; a running agent takes it within seconds\n");
  EXPECT_EQ(shell.in_state({"https", "stop"}).err, "Error: this machine serves nothing under its own name\n");
  EXPECT_EQ(quorvel::testing::file_text(serve_file).find("app.office"), std::string::npos);

  EXPECT_EQ(out_of({"https", "admins", "on"}),
            "the network's admins may choose what this machine serves over HTTPS: a port here, or an address behind "
            "it that it offers and an admin approved\n");
  EXPECT_TRUE(fs::exists(shell.state / "https" / "serve-admins"));
  EXPECT_EQ(out_of({"https", "admins", "off"}),
            "only this machine's administrator chooses what it serves over HTTPS; admins' choices stop\n");
  EXPECT_FALSE(fs::exists(shell.state / "https" / "serve-admins"));

  // The trust choice is the marker that the running agent's packet path reads.
  EXPECT_EQ(out_of({"https", "trust", "off"}),
            "this computer no longer trusts the network's authorities through the agent\n");
  EXPECT_EQ(out_of({"https", "trust", "on"}),
            "this computer trusts the network's authorities while the agent runs, for the network's names only\n");
  EXPECT_TRUE(fs::exists(shell.state / "https" / "trust"));
  out_of({"https", "trust", "off"});
  EXPECT_FALSE(fs::exists(shell.state / "https" / "trust"));
  EXPECT_EQ(out_of({"https"}), "this machine is not in a network\n");

  // A request for a host behind the machine is kept under its name in small
  // letters, only when it is for that name; forgetting takes it away.
  const fs::path csr = shell.dir.path / "printer.csr";
  const Ran made = quorvel::testing::run(
      shell.dir.path,
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (shell.dir.path / "printer.key").string(), "-out", csr.string(), "-subj", "/CN=printer.office.quorvel",
       "-addext", "subjectAltName=DNS:printer.office.quorvel"},
      {}, "/usr/bin/openssl");
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path behind = shell.state / "https" / "behind";
  EXPECT_EQ(shell.in_state({"https", "ask", "nas.office.quorvel", "--csr", csr.string()}).err,
            "Error: the request is for printer.office.quorvel, not nas.office.quorvel\n");
  EXPECT_FALSE(fs::exists(behind / "nas.office.quorvel.csr"));
  EXPECT_EQ(out_of({"https", "ask", "Printer.Office.Quorvel", "--csr", csr.string()}),
            "asked for Printer.Office.Quorvel; a running agent sends the request, and an admin's device signs it when "
            "its app runs\nthe certificate will be in " +
                (behind / "printer.office.quorvel.crt").string() + "\n");
  EXPECT_EQ(quorvel::testing::file_text(behind / "printer.office.quorvel.csr"), quorvel::testing::file_text(csr));
  EXPECT_EQ(out_of({"https", "forget", "printer.office.quorvel"}),
            "this machine no longer asks for printer.office.quorvel\n");
  EXPECT_EQ(shell.in_state({"https", "forget", "printer.office.quorvel"}).err,
            "Error: nothing was asked for printer.office.quorvel\n");
}

}  // namespace
}  // namespace quorvel::daemon
