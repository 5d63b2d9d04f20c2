// The helper service: its requests against the service loop run here with a
// release key of the test's own (the setting that programs never take from
// outside: they hold the built-in key), and `quorvel-net helper run` as a
// process that trusts only the built-in key and ends when its program file
// is replaced.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/instance_lock.hpp"
#include "base/memory_stream.hpp"
#include "base/runtime.hpp"
#include "base/tests/listening.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/version.hpp"
#include "control/cli/tests/program.hpp"
#include "crypto/sha.hpp"
#include "ip/local.hpp"
#include "net/helper/helper_service.hpp"
#include "net/helper/update.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"
#include "proto/release_signatures.hpp"

namespace quorvel::net {
namespace {

namespace fs = std::filesystem;
namespace hr = proto::helper_request;
namespace ha = proto::helper_answer;
using quorvel::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string text_of(const ha::Failed& f) { return f.error; }

// Gives an answer as one text, so that a whole conversation compares as a list of strings. Failed
// carries its reason and ProveIdentity its number, as in "ProveIdentity 0"; an alternative not
// named here comes out as "Unused".
std::string describe(const proto::HelperAnswer& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ha::SendFile>) return "SendFile";
        if constexpr (std::is_same_v<T, ha::InstallerStarted>) return "InstallerStarted";
        if constexpr (std::is_same_v<T, ha::Done>) return "Done";
        if constexpr (std::is_same_v<T, ha::Failed>) return "Failed " + text_of(v);
        if constexpr (std::is_same_v<T, ha::ProveIdentity>) return "ProveIdentity " + std::to_string(v.number);
        return "Unused";
      },
      a);
}

// The helper service of one test, on a thread of its own.
class HelperRig {
 public:
  // `program` stands in for the helper's own file, checked every 50 ms.
  explicit HelperRig(std::string installer_script = "echo installing \"$1\"", fs::path program = {}) {
    // Other users may pass through the folder, though not list it. The child in prove_as connects
    // to a socket in here after it has given up root, and without this bit it could not reach it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(dir_ / "state");
    config_.pipe = dir_ / "pipe";
    config_.state_folder = dir_ / "state";
    // The second "sh" becomes the script's $0, so the package path arrives as $1. Passed as an
    // argument of its own, the path is never parsed as shell text.
    config_.installer = [script = std::move(installer_script)](const fs::path& package) {
      return Command{"sh", {"-c", script, "sh", package.string()}};
    };
    // Runs on the service's side while the test reads the list from its own thread, hence the
    // lock. The user is noted before the refusal, so set_ups() also shows a set-up that was asked
    // for and turned down.
    config_.set_up = [this](const std::string& user) -> Result<void> {
      std::lock_guard lock(mutex_);
      set_ups_.push_back(user);
      if (user == "61009") return fail("only an administrator of this computer can set up the network service");
      return {};
    };
    config_.release_key = key_.public_key();
    config_.build = build_number;
    // Short limits, so that a test with a caller that says nothing ends after about a second.
    config_.request_limit = std::chrono::milliseconds(1000);
    config_.identity_limit = std::chrono::milliseconds(1000);
    // Without a program the config keeps its own values for the file and the interval of the
    // check.
    if (!program.empty()) {
      config_.program = program;
      config_.replacement_check = std::chrono::milliseconds(50);
    }
    // Taken from the config before the thread starts: the destructor sets this watch, and
    // run_helper has to see that through the config it was given.
    stop_ = config_.stop;
    thread_ = std::thread([this] {
      Runtime runtime({.threads = 2});
      result_ = runtime.block_on(run_helper(config_));
    });
    // Waits at most about 12 seconds (1200 times 10 ms) and then goes on regardless. A service
    // that never listened shows up in the test as an empty list of answers.
    for (int i = 0; i < 1200 && !quorvel::testing::local_socket_listening(config_.pipe); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HelperRig() {
    // The stop comes before the join, which would otherwise wait for a service that has no reason
    // to end. The join has to happen here, since the thread uses the members and a std::thread
    // destroyed while joinable terminates the process.
    stop_.set(true);
    thread_.join();
  }

  const fs::path& pipe() const { return config_.pipe; }
  const fs::path& state() const { return config_.state_folder; }
  std::vector<std::string> set_ups() {
    std::lock_guard lock(mutex_);
    return set_ups_;
  }
  // Signs a release that matches `package` in size and hash. The default build is one above the
  // running one, the smallest that counts as newer; passing build_number itself gives one that is
  // refused.
  proto::SignedRelease release(const Bytes& package, std::uint64_t build = build_number + 1) const {
    proto::Release r{"linux-x86_64", "0.6.0", build, package.size(), crypto::sha256(package)};
    return proto::sign_release(key_, r);
  }
  const crypto::SecretKey& key() const { return key_; }

 private:
  // Declared first and so destroyed last, after the members that work with paths inside it.
  TempDir dir_;
  crypto::SecretKey key_ = crypto::SecretKey::generate();
  HelperConfig config_;
  Watch<bool> stop_{false};
  // Guards set_ups_.
  std::mutex mutex_;
  std::vector<std::string> set_ups_;
  Result<void> result_;
  std::thread thread_;
};

// One conversation: the request, then `bytes` once the helper asks for the
// file (cut off after `send_bytes` when given), and every answer until the end.
Task<std::vector<std::string>> converse(fs::path pipe, proto::HelperRequest request, Bytes file = {},
                                        bool prove = false) {
  std::vector<std::string> heard;
  auto socket = co_await ip::connect_local_socket(pipe.string());
  // A failed connection or send gives the answers heard so far instead of an error, so the
  // caller's comparison fails with the list in view.
  if (!socket) co_return heard;
  if (auto sent = co_await proto::send_frame(*socket, request); !sent) co_return heard;
  for (;;) {
    // Answers are read until the service closes the connection or a frame cannot be read; that end
    // is what finishes the conversation.
    auto answer = co_await proto::recv_frame_limited<proto::HelperAnswer>(*socket, 4096);
    if (!answer) co_return heard;
    heard.push_back(describe(*answer));
    // Ending the sending side tells the service that no more bytes come. With a file cut to 6 of 7
    // bytes, this is how it can answer that the file ended early while the connection stays open
    // for that answer.
    if (std::holds_alternative<ha::SendFile>(*answer)) {
      // All of it, then the end of what this side sends.
      (void)co_await write_all(*socket, file);
      (void)co_await socket->finish();
    }
    // The proof is the connection itself, made under this process's user; no bytes are sent over
    // it. For number 0 the socket is the pipe's path with "-0" after it.
    if (const auto* prove_identity = std::get_if<ha::ProveIdentity>(&*answer); prove_identity && prove) {
      (void)co_await ip::connect_local_socket(pipe.string() + "-" + std::to_string(prove_identity->number));
    }
  }
}

std::vector<std::string> ask(const fs::path& pipe, proto::HelperRequest request, Bytes file = {}, bool prove = false) {
  return block_on(converse(pipe, std::move(request), std::move(file), prove));
}

TEST(HelperService, KeepAwakeIsForAMac) {
  HelperRig rig;
  EXPECT_EQ(ask(rig.pipe(), hr::KeepAwake{}), std::vector<std::string>{"Failed only a Mac needs this"});
}

// No file is given to ask(), and the expected lists hold a single Failed: a SendFile in front of
// it would show that the service asked for the file before it had checked the release.
TEST(HelperService, UpdatesAreCheckedBeforeTheFileIsTaken) {
  HelperRig rig;
  const Bytes package = {1, 2, 3};
  auto good = rig.release(package);
  // Changes a copy of the good release and signs it again with the key the service accepts, so a
  // refusal comes from the changed field and not from a signature that no longer fits.
  auto resigned = [&](auto change) {
    proto::Release r = good.release;
    change(r);
    return proto::sign_release(rig.key(), r);
  };
  struct Case {
    const char* what;
    proto::SignedRelease release;
    std::string failure;
  };
  auto short_sig = good;
  short_sig.sig.pop_back();
  // The same contents as the good release, so the key is the one thing wrong with it.
  auto other_key = proto::sign_release(crypto::SecretKey::generate(), good.release);
  // A blank in the target or a size out of range gets the same answer as a bad signature, while a
  // well-formed target of another system gets an answer of its own. 400 MiB is 400 * 1024 * 1024 =
  // 419430400, so 419430401 is one byte over.
  const std::vector<Case> cases = {
      {"this build", rig.release(package, build_number), "this computer already has this version or a newer one"},
      {"a target with a blank", resigned([](auto& r) { r.target = "linux-x86_64 "; }),
       "the update is not signed by Quorvel"},
      {"another system", resigned([](auto& r) { r.target = "windows-x86_64"; }), "the update is for another system"},
      {"no bytes", resigned([](auto& r) { r.size = 0; }), "the update is not signed by Quorvel"},
      {"over 400 MiB", resigned([](auto& r) { r.size = 419430401; }), "the update is not signed by Quorvel"},
      {"a short signature", short_sig, "the update is not signed by Quorvel"},
      {"another key", other_key, "the update is not signed by Quorvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{c.release}), std::vector<std::string>{"Failed " + c.failure});
  }
  // The other side of the limit: exactly 400 MiB is still well formed. It is asked of the check
  // directly, since the service would go on to request a file of that size.
  auto largest = good.release;
  largest.size = 419430400;
  EXPECT_TRUE(proto::release_well_formed(largest));
}

TEST(HelperService, AnUpdateIsReceivedCheckedAndInstalled) {
  // The `test` is the script's last command and so decides its exit status: Done is heard only if
  // the file at $1 holds the word "package".
  HelperRig rig("echo installing \"$1\"; test \"$(cat \"$1\")\" = package");
  const Bytes package = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
  EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{rig.release(package)}, package),
            (std::vector<std::string>{"SendFile", "InstallerStarted", "Done"}));
  // Looked at before the two failing updates below, so that what is found here comes from the one
  // that was installed.
  std::vector<fs::path> folders;
  // Beside the helper's lock, one folder of this update.
  for (const auto& e : fs::directory_iterator(rig.state()))
    if (e.path() != state_lock_path(rig.state())) folders.push_back(e.path());
  // An ASSERT, because folders[0] is read next and an empty list would make that undefined.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].filename().string().starts_with("update-"));
  // The log holds the installer's output, here the path it got as $1: quorvel.deb inside the
  // update's own folder.
  EXPECT_EQ(quorvel::testing::file_text(folders[0] / "log.txt"),
            "installing " + (folders[0] / "quorvel.deb").string() + "\n");

  // The file is exactly the signed one.
  Bytes changed = package;
  // The length stays 7, so the size cannot give the change away and the hash has to.
  // InstallerStarted is missing from the answers: the installer is not run on such a file.
  changed[0] = 'P';
  EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{rig.release(package)}, changed),
            (std::vector<std::string>{"SendFile", "Failed the file is not the one that was signed"}));
  // 6 of the 7 signed bytes, then the end that converse() sends.
  Bytes cut(package.begin(), package.end() - 1);
  EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{rig.release(package)}, cut),
            (std::vector<std::string>{"SendFile", "Failed the file ended early"}));
}

TEST(HelperService, AHelperThatAnUpdateReplacedAnswersThatUpdateBeforeItEnds) {
  // Declared before the rig and so removed after it: the service watches the file in here and the
  // installer writes to it.
  TempDir dir;
  const fs::path program = dir.path() / "quorvel-net";
  // The file has to exist before the service starts, so that there is something to be replaced.
  // The temporary stream closes at the end of the statement, which puts the text on disk.
  std::ofstream(program) << "the old program";
  // The script replaces the program and then runs for another second, during which the 50 ms check
  // comes round about 20 times. The service thus has ample time to notice the replacement while
  // the installer runs, and Done must still reach the caller.
  HelperRig rig("echo 'the new program' > '" + program.string() + "'; sleep 1", program);
  const Bytes package = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
  EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{rig.release(package)}, package),
            (std::vector<std::string>{"SendFile", "InstallerStarted", "Done"}));
}

TEST(HelperService, AFailedInstallerSaysItsLastWords) {
  struct Case {
    std::string script;
    std::string failure;
  };
  // The reason is the last line of output that is not blank: in the first case printf adds an
  // empty line and one of two spaces, and the line before them is reported. A death by signal is
  // told apart from an exit status; `$$` is the shell itself.
  const std::vector<Case> cases = {
      {"echo 'E: something is broken'; printf '\\n  \\n'; exit 100",
       "the installer failed (exit status: 100): E: something is broken"},
      {"exit 3", "the installer failed (exit status: 3): it gave no reason"},
      {"kill -9 $$", "the installer failed (signal: 9 (SIGKILL)): it gave no reason"},
  };
  for (const auto& c : cases) {
    // A rig for each case, as the script is fixed when the rig is made. InstallerStarted is heard
    // here too, because the failure comes after the start.
    HelperRig rig(c.script);
    const Bytes package = {7};
    EXPECT_EQ(ask(rig.pipe(), hr::InstallUpdate{rig.release(package)}, package),
              (std::vector<std::string>{"SendFile", "InstallerStarted", "Failed " + c.failure}));
  }
}

TEST(HelperService, OneUpdateOrSetUpAtATime) {
  HelperRig rig;
  const Bytes package = {1, 2, 3, 4};
  const proto::HelperRequest update = hr::InstallUpdate{rig.release(package)};
  // The coroutine uses the captures of this closure while it runs, so the lambda has a name and
  // lives until block_on has returned.
  auto conversations = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> heard;
    // The first update waits for its file while the others ask.
    auto socket = co_await ip::connect_local_socket(rig.pipe().string());
    if (!socket) co_return heard;
    if (auto sent = co_await proto::send_frame(*socket, update); !sent) co_return heard;
    // Once this first answer is in, the service has accepted the update and waits for the file.
    // That holds the update open while the two conversations below run to their ends.
    auto first = co_await proto::recv_frame_limited<proto::HelperAnswer>(*socket, 4096);
    if (!first) co_return heard;
    heard.push_back(describe(*first));
    for (const auto& line : co_await converse(rig.pipe(), update)) heard.push_back(line);
    // The set-up is asked for its proof first and refused after it, so `prove` is true here;
    // otherwise the refusal because of the update would not be what is heard.
    const proto::HelperRequest set_up = hr::SetUpNetwork{"61000"};
    for (const auto& line : co_await converse(rig.pipe(), set_up, {}, true)) heard.push_back(line);
    (void)co_await write_all(*socket, package);
    // The sending side is not ended this time: the 4 bytes make up the signed size, and the
    // service goes on to the installer without waiting for an end.
    for (;;) {
      auto answer = co_await proto::recv_frame_limited<proto::HelperAnswer>(*socket, 4096);
      if (!answer) break;
      heard.push_back(describe(*answer));
    }
    co_return heard;
  };
  EXPECT_EQ(block_on(conversations()),
            (std::vector<std::string>{"SendFile", "Failed another update is being installed", "ProveIdentity 0",
                                      "Failed an update is being installed", "InstallerStarted", "Done"}));
  // With the update done the same set-up goes through. Its number is 1, since the refused one had
  // already used 0.
  EXPECT_EQ(ask(rig.pipe(), hr::SetUpNetwork{"61000"}, {}, true),
            (std::vector<std::string>{"ProveIdentity 1", "Done"}));
}

// Connects to the identity socket from a child process running as `uid`.
void prove_as(const fs::path& socket, uid_t uid) {
  // A process of its own, because giving up root cannot be undone and the test needs it for the
  // next cases. The child leaves through _exit, which runs none of the exit handlers it shares
  // with the test.
  const pid_t child = ::fork();
  if (child == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts as zeros and the last byte is left out of the copy, so the path stays
    // terminated whatever its length.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The group goes first: once the user is no longer root, the process may not change its group.
    // If either call fails the child connects to nothing, so it never proves the wrong user.
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      (void)!::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      // Keeps the connection open until the service closes it or sends a byte. The parent's
      // waitpid therefore returns after the service has dealt with the proof.
      char c;
      (void)!::read(fd, &c, 1);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

// Like converse() with a proof, except that the proof comes from a child running as `uid`, which
// need not be the user named in the request.
Task<std::vector<std::string>> set_up_as(fs::path pipe, std::string user, uid_t uid) {
  std::vector<std::string> heard;
  auto socket = co_await ip::connect_local_socket(pipe.string());
  if (!socket) co_return heard;
  const proto::HelperRequest request = hr::SetUpNetwork{user};
  (void)co_await proto::send_frame(*socket, request);
  for (;;) {
    auto answer = co_await proto::recv_frame_limited<proto::HelperAnswer>(*socket, 4096);
    if (!answer) co_return heard;
    heard.push_back(describe(*answer));
    if (const auto* p = std::get_if<ha::ProveIdentity>(&*answer)) {
      // prove_as blocks in waitpid, so it runs off the coroutine's thread. The captures by
      // reference hold because the coroutine waits here until it is done.
      co_await run_blocking([&] { prove_as(pipe.string() + "-" + std::to_string(p->number), uid); });
    }
  }
}

TEST(HelperService, TheSetUpIsForWhoeverProvesTheyAreThatPerson) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other users";
  HelperRig rig;
  struct Case {
    std::string user;
    uid_t uid;
    std::vector<std::string> heard;
  };
  // One rig serves all the cases, so the numbers run on from 0 to 4. The last two are refused
  // before a proof is asked for and use none. User 61001 cannot speak for 61000, while root can
  // speak for 61002.
  const std::vector<Case> cases = {
      {"61000", 61000, {"ProveIdentity 0", "Done"}},
      {"+61000", 61000, {"ProveIdentity 1", "Done"}},
      {"61000", 61001, {"ProveIdentity 2", "Failed the caller does not say who they are"}},
      {"61002", 0, {"ProveIdentity 3", "Done"}},
      {"61009",
       61009,
       {"ProveIdentity 4", "Failed only an administrator of this computer can set up the network service"}},
      {"x", 0, {"Failed asking who is calling: x is not a user number"}},
      {"", 0, {"Failed asking who is calling:  is not a user number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " as " + std::to_string(c.uid));
    EXPECT_EQ(block_on(set_up_as(rig.pipe(), c.user, c.uid)), c.heard);
  }
  // The set-up runs only after a proof that fits: the third case is missing, while 61009 is here
  // because its refusal came from the set-up itself. "+61000" is passed on as it was sent.
  EXPECT_EQ(rig.set_ups(), (std::vector<std::string>{"61000", "+61000", "61002", "61009"}));
  // The socket of a finished proof is gone from the folder.
  EXPECT_FALSE(fs::exists(rig.pipe().string() + "-0"));
}

TEST(HelperService, ACallerThatSaysNothingOrTooMuchHearsNothing) {
  HelperRig rig;
  auto silent = [](fs::path pipe, Bytes bytes) -> Task<bool> {
    auto socket = co_await ip::connect_local_socket(pipe.string());
    if (!socket) co_return false;
    (void)co_await write_all(*socket, bytes);
    std::uint8_t c;
    auto got = co_await socket->read_some(std::span(&c, 1));
    co_return !got || *got == 0;  // closed (or reset, with bytes unread), without an answer
  };
  // Nothing is sent, so it is the service's request limit of one second that ends the connection.
  EXPECT_TRUE(block_on(silent(rig.pipe(), {})));
  // The first four bytes announce 0x1001 = 4097 bytes, one more than 4096. The resize adds that
  // many zeros, so the frame is as long as it says and its length is what gets it dropped.
  Bytes too_long = {0, 0, 0x10, 0x01};
  too_long.resize(4 + 4097);
  EXPECT_TRUE(block_on(silent(rig.pipe(), too_long)));
}

TEST(HelperService, LeftOverUpdateFoldersGo) {
  TempDir dir;
  // The dash belongs to the prefix: "update-1" goes with everything inside it, and a plain file or
  // a link of such a name goes too, while "updates" stays.
  fs::create_directories(dir / "update-1/inside");
  std::ofstream(dir / "update-file") << "x";
  fs::create_directories(dir / "updates");
  fs::create_directories(dir / "kept");
  fs::create_directory_symlink(dir / "kept", dir / "update-link");
  remove_update_folders(dir.path());
  EXPECT_FALSE(fs::exists(dir / "update-1"));
  EXPECT_FALSE(fs::exists(dir / "update-file"));
  // is_symlink looks at the link itself; exists would follow it to "kept". That folder must
  // outlive the link, which is checked below.
  EXPECT_FALSE(fs::is_symlink(dir / "update-link"));
  EXPECT_TRUE(fs::exists(dir / "updates"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
}

// `quorvel-net helper run` on its fixed places, which a mount namespace of
// its own makes folders of the test.
class HelperProgram {
 public:
  HelperProgram() {
    // "run" and "varlib" are mounted over /run and /var/lib. "bin" holds a copy of the program,
    // which a test can replace without touching the built one.
    for (const char* d : {"run", "varlib", "bin", "out"}) fs::create_directories(dir_ / d);
    fs::copy_file(quorvel::testing::program_path("quorvel-net"), dir_ / "bin" / "quorvel-net");
    program_ = start();
    // Gives up after about 12 seconds without failing, so the tests assert that the socket is
    // there before they use it.
    for (int i = 0; i < 1200 && !fs::is_socket(pipe()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program sees this as /run/quorvel-helper/pipe; the mount makes both paths the same socket.
  fs::path pipe() const { return dir_ / "run" / "quorvel-helper" / "pipe"; }
  fs::path program() const { return dir_ / "bin" / "quorvel-net"; }
  quorvel::testing::Program& process() { return *program_; }

  // Another `helper run` on the same places, in a mount namespace of its own.
  std::unique_ptr<quorvel::testing::Program> start() const {
    // With set -e a failed mount ends the shell before the program could run on the machine's real
    // /run and /var/lib. The exec puts the program in the shell's place, so a signal reaches it
    // and wait() gives its own exit status.
    const std::string mounts = "set -e; mount --bind '" + (dir_ / "run").string() + "' /run; mount --bind '" +
                               (dir_ / "varlib").string() + "' /var/lib; exec '" + (dir_ / "bin/quorvel-net").string() +
                               "' helper run";
    return std::make_unique<quorvel::testing::Program>(
        dir_ / "out", std::vector<std::string>{"--mount", "sh", "-c", mounts}, std::map<std::string, std::string>{},
        "/usr/bin/unshare");
  }

 private:
  // Declared before the process, so the folder is removed after the Program object is gone.
  TempDir dir_;
  std::unique_ptr<quorvel::testing::Program> program_;
};

TEST(HelperProgram, TrustsOnlyTheBuiltInKeyAndEndsWhenAnUpdateReplacesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace of the test's own";
  HelperProgram helper;
  ASSERT_TRUE(fs::is_socket(helper.pipe())) << helper.process().err();
  EXPECT_EQ(ask(helper.pipe(), hr::KeepAwake{}), std::vector<std::string>{"Failed only a Mac needs this"});
  const Bytes package = {1};
  // Right in target, build, size and hash, so the key it is signed with is the one reason left to
  // refuse it.
  proto::Release r{"linux-x86_64", "0.6.0", build_number + 1, 1, crypto::sha256(package)};
  EXPECT_EQ(ask(helper.pipe(), hr::InstallUpdate{proto::sign_release(crypto::SecretKey::generate(), r)}, package),
            std::vector<std::string>{"Failed the update is not signed by Quorvel"});

  // A new program file in its place, as the package manager leaves it.
  const fs::path fresh = helper.program().string() + ".new";
  fs::copy_file(helper.program(), fresh);
  // The rename puts a new file under the old name in one step; writing into the file of a running
  // program would be refused by Linux. The bytes are the same as before, so the helper has to
  // notice the new file and not a change of content.
  fs::rename(fresh, helper.program());
  EXPECT_EQ(helper.process().wait(), 0);
  EXPECT_NE(helper.process().err().find("an update replaced this program"), std::string::npos)
      << helper.process().err();
}

TEST(HelperProgram, EndsWithSuccessOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace of the test's own";
  HelperProgram helper;
  ASSERT_TRUE(fs::is_socket(helper.pipe())) << helper.process().err();
  helper.process().signal(SIGTERM);
  EXPECT_EQ(helper.process().wait(), 0);
  EXPECT_NE(helper.process().err().find("waiting for updates"), std::string::npos);
}

TEST(HelperProgram, ASecondStartSaysTheFirstRunsAndLeavesItsPipeServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace of the test's own";
  HelperProgram helper;
  ASSERT_TRUE(fs::is_socket(helper.pipe())) << helper.process().err();
  // It has a mount namespace of its own but the same folders beneath, so it meets the state folder
  // that the first one holds.
  auto second = helper.start();
  EXPECT_EQ(second->wait(), 1);
  // The path is the one seen inside the namespace. The process number differs from run to run, so
  // the match stops before it.
  EXPECT_NE(second->err().find("quorvel-net helper is already running with the state folder /var/lib/quorvel-helper "
                               "(process "),
            std::string::npos)
      << second->err();
  // The second start must not have removed or taken over the socket: the first helper still
  // answers on it, and then ends normally on SIGTERM.
  EXPECT_EQ(ask(helper.pipe(), hr::KeepAwake{}), std::vector<std::string>{"Failed only a Mac needs this"});
  helper.process().signal(SIGTERM);
  EXPECT_EQ(helper.process().wait(), 0);
}

}  // namespace
}  // namespace quorvel::net
