// `quorveld service` against stand-ins for systemctl and loginctl on PATH
// (systemd is not PID 1 here): the unit file as text, the calls in their
// order, and the reports.
#include <gtest/gtest.h>

#include <fstream>

#include "control/cli/tests/program.hpp"
#include "daemon/service/service_unit.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::file_text;
using quorvel::testing::program_path;
using quorvel::testing::Ran;

struct StandIns {
  testing::TempDir dir;
  fs::path bin = dir.path / "bin";
  fs::path calls = dir.path / "calls";
  fs::path unit = dir.path / "config" / "systemd" / "user" / "quorveld.service";

  // `systemctl` and `loginctl` log their arguments; `fails` names the
  // arguments (as one text) for which systemctl exits with status 1.
  explicit StandIns(const std::string& fails = "", bool linger_refused = false) {
    fs::create_directories(bin);
    write_tool("systemctl", "case \"$*\" in\n"
                            "  \"" + fails + "\") echo 'Failed to connect to bus' >&2; exit 1 ;;\n"
                            "  *is-active*) echo active ;;\n"
                            "  *is-enabled*) echo enabled ;;\n"
                            "esac\n");
    write_tool("loginctl", linger_refused ? "echo 'Access denied' >&2\nexit 1\n" : "");
  }
  void write_tool(const std::string& name, const std::string& body) {
    const fs::path path = bin / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls.string() << "'\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  Ran run(std::vector<std::string> args) {
    const char* path = std::getenv("PATH");
    return quorvel::testing::run(dir.path, std::move(args),
                                 {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                  {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                                  {"QUORVEL_AGENT_DIR", "\x01unset"}},
                                 "quorveld");
  }
  std::string logged() const { return fs::exists(calls) ? file_text(calls) : ""; }
};

TEST(ServiceInstall, APerUserUnitIsWrittenEnabledAndStarted) {
  StandIns tools;
  const fs::path state = tools.dir.path / "st\"a\\te %h $HOME x";
  const Ran installed = tools.run({"--state-dir", state.string(), "service", "install", "--detach-grace", "7"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed and started quorveld (" + tools.unit.string() +
                               ")\nit starts at boot and keeps running after you log out\n"
                               "note: this agent is not in a network yet: `quorveld join <ticket>`\n");
  EXPECT_EQ(installed.err, "");

  std::string quoted_state = state.string();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\", "\\\\"}, {"\"", "\\\""}, {"%", "%%"}, {"$", "$$"}}) {
    for (std::size_t at = 0; (at = quoted_state.find(from, at)) != std::string::npos; at += to.size())
      quoted_state.replace(at, from.size(), to);
  }
  EXPECT_EQ(
      file_text(tools.unit),
      "[Unit]\nDescription=Quorvel agent\nWants=network-online.target\nAfter=network-online.target\n\n"
      "[Service]\nExecStart=\"" +
          program_path("quorveld").string() + "\" \"--state-dir\" \"" + quoted_state +
          "\" \"run\" \"--detach-grace\" \"7\"\nRestart=always\nRestartSec=3\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(tools.logged(),
            "systemctl --user show-environment\nsystemctl --user daemon-reload\nsystemctl --user enable quorveld\n"
            "systemctl --user restart quorveld\nloginctl enable-linger\n");
  // The state directory was made and secured before anything else.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);

  const Ran status = tools.run({"--state-dir", state.string(), "service", "status"});
  EXPECT_EQ(status.out, "quorveld: active (enabled), " + tools.unit.string() + "\n");

  const Ran removed = tools.run({"--state-dir", state.string(), "service", "uninstall"});
  EXPECT_EQ(removed.out, "stopped and removed quorveld\n");
  EXPECT_FALSE(fs::exists(tools.unit));
  EXPECT_TRUE(
      tools.logged().ends_with("systemctl --user is-enabled quorveld\nsystemctl --user disable --now "
                               "quorveld\nsystemctl --user daemon-reload\n"));
  const Ran again = tools.run({"--state-dir", state.string(), "service", "uninstall"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: quorveld is not installed (" + tools.unit.string() + ")\n");
  EXPECT_EQ(tools.run({"--state-dir", state.string(), "service", "status"}).out, "quorveld: not installed\n");
}

TEST(ServiceInstall, FailuresOfTheToolsAndValuesThatCannotStandInAUnit) {
  {
    StandIns tools("--user show-environment");
    const Ran r = tools.run({"--state-dir", (tools.dir.path / "state").string(), "service", "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: no per-user systemd here; install the system service with `sudo quorveld --system service "
              "install`\n");
    EXPECT_FALSE(fs::exists(tools.unit));
  }
  {
    StandIns tools("--user restart quorveld", true);
    const Ran r = tools.run({"--state-dir", (tools.dir.path / "state").string(), "service", "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: systemctl --user restart quorveld: Failed to connect to bus\n");
    EXPECT_TRUE(fs::exists(tools.unit)) << "nothing is rolled back";
  }
  {
    StandIns tools("", true);
    const Ran r = tools.run({"--state-dir", (tools.dir.path / "state").string(), "service", "install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nnote: run `sudo loginctl enable-linger $USER` so it runs without you logged in\n"),
              std::string::npos)
        << r.out;
  }
  {
    StandIns tools("--user is-active quorveld");
    ASSERT_EQ(tools.run({"--state-dir", (tools.dir.path / "state").string(), "service", "install"}).status, 0);
    EXPECT_EQ(tools.run({"--state-dir", (tools.dir.path / "state").string(), "service", "status"}).out,
              "quorveld: inactive (enabled), " + tools.unit.string() + "\n");
  }
  {
    StandIns tools;
    const Ran r = tools.run({"--state-dir", (tools.dir.path / "line\nbreak").string(), "service", "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot stand in a unit file: it holds a control character"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tools.unit));
  }
}

TEST(ServiceInstall, TheMachineWideUnitRunsWithSystem) {
  const auto text = unit_file_text({"/usr/bin/quorveld", "/var/lib/quorveld", 300, true});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExecStart=\"/usr/bin/quorveld\" \"--system\" \"--state-dir\" \"/var/lib/quorveld\" \"run\" "
                       "\"--detach-grace\" \"300\"\n"),
            std::string::npos);
  EXPECT_TRUE(text->ends_with("\nWantedBy=multi-user.target\n"));
  EXPECT_EQ(unit_file_path(true)->string(), "/etc/systemd/system/quorveld.service");
  EXPECT_EQ(quote_exec_word("a\\b\"c%d$e"), "\"a\\\\b\\\"c%%d$$e\"");
}

}  // namespace
}  // namespace quorvel::daemon
