// The commands of quorvel-net as a person or an installer runs them: the
// command line itself, install and update, status, uninstall, and the
// helper service's unit. Every set-up command runs as a real process on the
// machine of setup_world.hpp. Needs root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/tests/setup_world.hpp"

namespace quorvel::net {
namespace {

namespace fs = std::filesystem;
using testing::SetupWorld;

// Skips a test that cannot mount anything. GTEST_SKIP returns from the function it stands in, so
// this has to be a macro used in the test's own body: in a helper function only the helper would
// return, and the test would go on without root. It comes before the SetupWorld is made. The tests
// that use it run commands on that world, then compare the output, the unit files and the recorded
// calls of systemctl, useradd and userdel.
#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace of the test's own"

// What both install and update print on success. The whole output is compared, so a further
// sentence, such as the one on a forgotten network, has to be added to it.
const std::string set_up =
    "the network service is set up; turn it on in the app, with Let all programs on this computer use my network on "
    "its This computer tab\n";

// Install writes the programs' own folder into the units, unless others can write there. The exact
// unit texts below therefore need a build folder that install does not copy from.
std::string program_folder() { return quorvel::testing::program_path("quorvel-net").parent_path().string(); }

// The lines that the two network units share. Units are compared as whole texts, so the order
// counts here too. The helper's unit has none of them.
std::string hardening() {
  return "NoNewPrivileges=yes\nProtectHome=yes\nPrivateTmp=yes\nProtectKernelModules=yes\nProtectControlGroups=yes\n"
         "ProtectClock=yes\nProtectHostname=yes\nLockPersonality=yes\nMemoryDenyWriteExecute=yes\n"
         "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nSystemCallArchitectures=native\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
}

// Runs the program directly, without a SetupWorld, so it needs no root.
TEST(CommandLine, HelpVersionAndUsage) {
  using quorvel::testing::run;
  quorvel::testing::TempDir dir;
  const std::string net = quorvel::testing::program_path("quorvel-net").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // or, with status 2, what the error output holds
  };
  // The last two cases give `--state-dir` after and before the command: both places have to work.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "quorvel-net 0.5.0-beta\n"},
      {{}, 2, "Network adapter of Quorvel"},
      {{"helper"}, 2, "The service that installs updates"},
      {{"run", "--service-user", "many"}, 2, "--service-user"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{"restore", "--state-dir", (dir / "missing").string()}, 0, ""},
      {{"--state-dir", (dir / "missing").string(), "restore"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(dir.path(), c.args, {}, net);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out_starts);
    } else {
      // A usage error may say more around the expected text, so only a part is looked for, while
      // standard output has to stay empty. With status 0 the output is compared whole.
      EXPECT_NE(r.err.find(c.out_starts), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Restoring from a state folder that does not exist succeeds, and must not create it.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Setup, InstallAsAPersonWouldWritesTheUnitsTheAccountAndTheRecords) {
  NEEDS_ROOT();
  SetupWorld m;
  // 61000 is alice in the world's passwd. The person behind sudo becomes the owner, with no
  // `--owner` given.
  auto r = m.run({"install"}, {{"SUDO_UID", "61000"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, set_up);
  const std::string net = "\"" + program_folder() + "/quorvel-net\"";
  EXPECT_EQ(m.text("systemd/quorvel-net.service"),
            "[Unit]\nDescription=Quorvel network adapter\nAfter=network-pre.target systemd-resolved.service\n\n"
            "[Service]\nExecStart=" + net + " run --allow 61998 --service-user 61998 --allow 61000\n"
            "ExecStopPost=" + net + " restore\nRestart=always\nRestartSec=1\n"
            "CapabilityBoundingSet=CAP_NET_ADMIN CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\nDevicePolicy=closed\n"
            "DeviceAllow=/dev/net/tun rw\n" + hardening() + "\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(m.text("systemd/quorvel-network.service"),
            "[Unit]\nDescription=Quorvel network service\nWants=network-online.target quorvel-net.service\n"
            "After=network-online.target quorvel-net.service\n\n[Service]\nUser=quorvel\n"
            "ExecStart=\"" +
                program_folder() +
                "/quorvel-network\" --state-dir /var/lib/quorvel-network --allow 61000\n"
                "Restart=always\nRestartSec=3\nCapabilityBoundingSet=\nProtectSystem=full\nPrivateDevices=yes\n"
                "ProtectKernelTunables=yes\nUMask=0077\n" +
                hardening() + "\n[Install]\nWantedBy=multi-user.target\n");
  // The whole record is compared, so one more call or another order fails. The account comes first
  // because the unit holds its ID, and the reload comes before the enable and restart, so that
  // systemd knows the new units by then.
  EXPECT_EQ(m.calls(),
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quorvel\n"
            "systemctl daemon-reload\nsystemctl enable quorvel-net quorvel-network\n"
            "systemctl restart quorvel-net quorvel-network\n");
  EXPECT_EQ(m.text("varlib/quorvel-net/owner"), "61000");
  EXPECT_EQ(m.text("varlib/quorvel-net/member-of"), "61000");
  struct stat st{};
  ASSERT_EQ(::stat(m.path("varlib/quorvel-network").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so this is the exact mode. The
  // folder belongs to the service's account, as the service does not run as root.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 61998u);
  ASSERT_EQ(::stat(m.path("varlib/quorvel-net").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto status = m.run({"status"});
  EXPECT_EQ(status.out, "quorvel-net: active\nquorvel-network: active\n");

  // Again, as the installer of a new version does: the account is there now.
  m.forget_calls();
  // This run gets neither `--owner` nor SUDO_UID, so the 61000 found in the unit below has to come
  // from what the first install left behind.
  auto again = m.run({"update"});
  EXPECT_EQ(again.out, set_up) << again.err;
  EXPECT_EQ(m.calls().find("useradd"), std::string::npos);
  EXPECT_NE(m.text("systemd/quorvel-net.service").find("--allow 61000\n"), std::string::npos);

  m.forget_calls();
  auto removed = m.run({"uninstall"});
  EXPECT_EQ(removed.out, "the network service is removed\n") << removed.err;
  // The network service stops first, as its unit wants quorvel-net and starts after it.
  EXPECT_EQ(m.calls(), "systemctl disable --now quorvel-network\nsystemctl disable --now quorvel-net\n"
                       "systemctl daemon-reload\n");
  EXPECT_FALSE(fs::exists(m.path("systemd/quorvel-net.service")));
  EXPECT_FALSE(fs::exists(m.path("varlib/quorvel-net/owner")));
  // A plain uninstall takes the units and the owner record but leaves the service's own folder.
  // Only `--purge` deletes that and the account.
  EXPECT_TRUE(fs::exists(m.path("varlib/quorvel-network")));
  EXPECT_EQ(m.run({"status"}).out, "the network service is not set up\n");
  EXPECT_EQ(m.run({"update"}).out, "the network service is not set up\n");

  // Purging has to work after a plain uninstall too, when no unit is left.
  auto purged = m.run({"uninstall", "--purge"});
  EXPECT_EQ(purged.out, "the network service, its folder and its account are removed\n") << purged.err;
  EXPECT_FALSE(fs::exists(m.path("varlib/quorvel-network")));
  EXPECT_NE(m.calls().find("userdel quorvel"), std::string::npos);
  EXPECT_EQ(m.text("passwd").find("quorvel:"), std::string::npos);
}

// A fresh system where systemd never ran has neither /run/systemd nor
// systemctl: the machine of the test brings its own.
TEST(Setup, RunsOnAComputerWithoutThePlacesItMountsOver) {
  NEEDS_ROOT();
  SetupWorld m;
  // This only sets a flag that `run` reads, so it has to come before the first command.
  m.on_a_bare_computer();
  auto r = m.run({"install"}, {{"SUDO_UID", "61000"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, set_up);
  EXPECT_NE(m.calls().find("systemctl enable quorvel-net quorvel-network\n"), std::string::npos);
}

TEST(Setup, RefusalsComeBeforeAnyChange) {
  NEEDS_ROOT();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool systemd;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A mistake in the command line.
      {"an owner that is no number", {"install", "--owner", "abc"}, true, 2,
       "quorvel-net: --owner: abc is not the ID of a user\nTry 'quorvel-net install --help' for more information.\n"},
      {"no systemd", {"install", "--owner", "61000"}, false, 1,
       "quorvel-net: this needs systemd; without it, start `quorvel-net run` and `quorvel-network` yourself (see the "
       "README)\n"},
      {"no systemd for the helper", {"helper", "install"}, false, 1, "quorvel-net: this needs systemd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new machine, so that no unit of an earlier case can hide or cause a
    // failure.
    SetupWorld m;
    if (!c.systemd) m.without_systemd();
    auto r = m.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(m.path("systemd/quorvel-net.service")));
    EXPECT_FALSE(fs::exists(m.path("systemd/quorvel-helper.service")));
  }
}

TEST(Setup, AnotherPersonsNetworkIsForgottenAndRootAloneHasNoOwner) {
  NEEDS_ROOT();
  SetupWorld m;
  ASSERT_EQ(m.run({"install", "--owner", "61001"}).status, 0);
  // Stands for the stored state of a network: whether it is still there tells if install kept that
  // state or cleared it.
  fs::create_directories(m.path("varlib/quorvel-network/keys"));
  // A member-of with blanks around it is the same person.
  std::ofstream(m.path("varlib/quorvel-net/member-of")) << " 61001\n";
  EXPECT_EQ(m.run({"install", "--owner", "61001"}).out, set_up);
  EXPECT_TRUE(fs::exists(m.path("varlib/quorvel-network/keys")));

  auto r = m.run({"install", "--owner", "61000"});
  EXPECT_EQ(r.out,
            set_up + "it forgot the network of the person who had it before; their device can be removed there\n")
      << r.err;
  EXPECT_FALSE(fs::exists(m.path("varlib/quorvel-network/keys")));
  EXPECT_EQ(m.text("varlib/quorvel-net/member-of"), "61000");

  // SUDO_UID 0 is no person, and PKEXEC_UID is not asked then.
  fs::remove(m.path("varlib/quorvel-net/owner"));
  // 61000 is also the person in `member-of`. Had PKEXEC_UID been asked, the network would count as
  // the same person's and be kept, so the sentence on forgetting shows that it was not.
  auto alone = m.run({"install"}, {{"SUDO_UID", "0"}, {"PKEXEC_UID", "61000"}});
  EXPECT_EQ(alone.out,
            set_up + "it forgot the network of the person who had it before; their device can be removed there\n")
      << alone.err;
  // The newline right after 61998 is the point: no `--allow` for a person follows.
  EXPECT_NE(m.text("systemd/quorvel-net.service").find("--service-user 61998\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.path("varlib/quorvel-net/member-of")));
}

TEST(Setup, ProgramsInAPlaceOthersCanWriteAreCopiedFirst) {
  NEEDS_ROOT();
  SetupWorld m;
  // Both `%` and `"` have a meaning in a unit's ExecStart, so the folder's name is a hard one to
  // handle.
  const fs::path home = m.path("home%\"dir");
  fs::create_directories(home);
  // With mode 0777 any user could replace the programs that root is to start.
  fs::permissions(home, fs::perms::all);
  for (const char* p : {"quorvel-net", "quorvel-network"}) {
    fs::copy_file(quorvel::testing::program_path(p), home / p);
  }
  auto r = m.run({"install", "--owner", "61000"}, {}, (home / "quorvel-net").string());
  ASSERT_EQ(r.status, 0) << r.err;
  // The unit names the place as the machine sees it. The test finds the same file under
  // `usrlocal`, which is mounted over `/usr/local`.
  EXPECT_NE(m.text("systemd/quorvel-net.service").find("ExecStart=\"/usr/local/libexec/quorvel/quorvel-net\" run"),
            std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(m.path("usrlocal/libexec/quorvel/quorvel-network").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  // Without a network service beside it, nothing is set up.
  fs::remove(home / "quorvel-network");
  // The copies of the first install are still in place, yet the command looks beside itself and
  // names the file missing there.
  auto missing = m.run({"install", "--owner", "61000"}, {}, (home / "quorvel-net").string());
  EXPECT_EQ(missing.err,
            "quorvel-net: " + (home / "quorvel-network").string() + " is missing; install Quorvel again\n");
}

TEST(Setup, TheHelperServiceUnitAndTheProgramFoldersThatTwoServicesShare) {
  NEEDS_ROOT();
  SetupWorld m;
  auto helper = m.run({"helper", "install"});
  ASSERT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, "updates of Quorvel install without asking for an administrator\n");
  // With `KillMode=process` a stop of the helper ends only its main process, and what it started
  // goes on.
  EXPECT_EQ(m.text("systemd/quorvel-helper.service"),
            "[Unit]\nDescription=Quorvel updates\n\n[Service]\nExecStart=\"" + program_folder() +
                "/quorvel-net\" helper run\nRestart=always\nRestartSec=1\nKillMode=process\n\n[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(m.calls(), "systemctl daemon-reload\nsystemctl enable quorvel-helper\nsystemctl start quorvel-helper\n");
  ASSERT_EQ(m.run({"install", "--owner", "61000"}).status, 0);
  // Nothing was copied here, so the test makes the shared folder itself. It has to outlive the
  // network service while the helper is set up, and go with the helper, the last of the two.
  fs::create_directories(m.path("usrlocal/libexec/quorvel"));
  EXPECT_EQ(m.run({"uninstall"}).out, "the network service is removed\n");
  EXPECT_TRUE(fs::exists(m.path("usrlocal/libexec/quorvel")));
  EXPECT_EQ(m.run({"helper", "uninstall"}).out, "the helper is removed\n");
  EXPECT_FALSE(fs::exists(m.path("usrlocal/libexec/quorvel")));
  EXPECT_EQ(m.run({"helper", "uninstall"}).out, "the helper is not set up\n");
}

}  // namespace
}  // namespace quorvel::net
