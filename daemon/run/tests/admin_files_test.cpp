// Administrator files: `quorveld admin-files` on its own, and a `quorveld
// run` under an ordinary account that starts it through the real sudo.
// Needs root (CI runs as root): it makes accounts and a sudoers file of its
// own, named by the test process's id, and removes them at the end.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "daemon/run/tests/accounts.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/file_client.hpp"
#include "proto/admin_files.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace rq = proto::agent_request;
using p2p::testing::run;

// The machine served by `account`, trusting a peer of the world.
struct AdminServed {
  WorldDevice peer;
  ServedMachine machine;
  std::shared_ptr<p2p::Connection> conn;
};

Task<std::unique_ptr<AdminServed>> serve_as(World& world, const Account& account) {
  co_await world.ready();
  WorldDevice peer = world.device();
  const proto::EndpointId id = peer.id();
  auto machine = co_await serve_machine(
      world, co_await world.join_machine("nas"),
      [&](const fs::path& state) {
        if (!add_trusted_peer(state, id)) throw std::runtime_error("could not write trusted_peers");
        // The account reaches its state folder and owns it.
        ::chmod(state.parent_path().c_str(), 0711);
        (void)run_command(Command{"chown", {"-R", std::to_string(account.uid) + ":" + std::to_string(account.gid),
                                            state.string()}});
      },
      {}, account.launcher());
  if (auto online = co_await until_online(world, machine); !online)
    throw std::runtime_error("quorveld did not come online: " + machine.err());
  auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
  if (!conn) throw std::runtime_error("the machine did not admit its peer: " + machine.err());
  co_return std::make_unique<AdminServed>(AdminServed{std::move(peer), std::move(machine), std::move(conn)});
}

// The children of `parent` that ended and were never reaped.
std::size_t zombies_of(pid_t parent) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && state == 'Z' && ppid == parent) ++n;
  }
  return n;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AdminFiles, TheHelperAnswersAListingWithItsBannerChunksAndTheEntryCount) {
  Secret secret;
  const fs::path dir = secret.dir;
  const fs::path listed = dir / "listed";
  fs::create_directories(listed);
  for (const char* name : {"a", "b", "c"}) std::ofstream(listed / name) << name;
  // The request, framed, as the daemon writes it on the helper's input.
  const fs::path input = dir / "request";
  {
    proto::FileRequest op = rq::List{listed.string()};
    const auto body = proto::encode_body(op);
    std::ofstream out(input, std::ios::binary);
    const std::uint32_t n = std::uint32_t(body.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.write(length, 4);
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  quorvel::testing::Program helper(dir, {"--state-dir", (dir / "state").string(), "admin-files"}, {}, "quorveld",
                                   input);
  EXPECT_EQ(helper.wait(), 0) << helper.err();
  const std::string out = helper.out();
  ASSERT_GE(out.size(), 22u);
  EXPECT_EQ(out.substr(0, 22), "quorvel-admin-files-1\n");

  // Chunk frames whose bytes are the framed answer, then Finished.
  std::vector<std::uint8_t> answer;
  std::optional<proto::Outcome> outcome;
  std::size_t at = 22;
  while (at + 4 <= out.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
    const std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    auto frame = proto::decode_body<proto::HelperOutput>(std::span(p + 4, len));
    ASSERT_TRUE(frame.has_value());
    if (auto* chunk = std::get_if<proto::helper_output::Chunk>(&*frame)) {
      answer.insert(answer.end(), chunk->bytes.begin(), chunk->bytes.end());
    } else if (auto* finished = std::get_if<proto::helper_output::Finished>(&*frame)) {
      outcome = finished->outcome;
    }
    at += 4 + len;
  }
  ASSERT_GE(answer.size(), 4u);
  auto listing = proto::decode_body<proto::AgentAnswer>(std::span(answer).subspan(4));
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::agent_answer::List>(*listing));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, proto::Outcome(proto::outcome::Ok{"3 entries"}));
}

TEST(AdminFiles, WithNoPasswordAnAdminReadsARootOnlyFileAndOutsideSudoersTheRefusalIsTheMachines) {
  run([](auto ex) -> Task<void> {
    Secret secret;
    Account admin(unique("adm"), "adm-secret-1");
    Account outsider(unique("out"), "out-secret-1");
    Sudoers sudoers(admin.name + " ALL=(root) NOPASSWD: ALL\n");
    const fs::path local = fs::path("/tmp") / unique("got");
    fs::remove(local);
    {
      World world(ex);
      auto served = co_await serve_as(world, admin);
      // Its own account may not read the file.
      const std::string remote = secret.file.string();
      const fs::path plain_target = local;
      auto plain = co_await mesh::download_file(*served->conn, remote, plain_target);
      CO_ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(mesh::agent_error_body(plain.error())->code, proto::ErrorCode::PermissionDenied);

      mesh::FileRequestOptions as_admin{std::string()};
      auto got = co_await mesh::download_file(*served->conn, remote, plain_target, as_admin);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text()) << served->machine.err();
      EXPECT_EQ(read_text(local), "for root's eyes");
      EXPECT_TRUE(
          co_await eventually([&] { return served->machine.has_record("\"Download\"", "as administrator: "); }));
      EXPECT_NE(served->machine.err().find("serving a file request as the administrator"), std::string::npos);

      // An upload into a folder only root may write: the peer's bytes go
      // through the helper, which stores them with 0644.
      const fs::path source = local.string() + ".up";
      std::ofstream(source) << std::string(300 * 1024, 'x');
      mesh::UploadTarget target;
      target.remote = secret.dir.string() + "/";
      target.name = "placed";
      auto placed = co_await mesh::upload_file(*served->conn, source, target, as_admin);
      EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error().text());
      struct stat st {};
      EXPECT_EQ(::stat((secret.dir / "placed").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 300 * 1024);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, 0u);
      // Asked to keep its mode, the local file's bits come along.
      ::chmod(source.c_str(), 0750);
      target.name = "kept";
      mesh::FileRequestOptions keeping = as_admin;
      keeping.keep_mode = true;
      auto kept = co_await mesh::upload_file(*served->conn, source, target, keeping);
      EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error().text());
      EXPECT_EQ(::stat((secret.dir / "kept").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      // A mode asked with setuid and setgid makes no program that runs as root.
      target.name = "tool";
      target.mode = 06755;
      auto tool = co_await mesh::upload_file(*served->conn, source, target, as_admin);
      EXPECT_TRUE(tool.has_value()) << (tool ? "" : tool.error().text());
      EXPECT_EQ(::stat((secret.dir / "tool").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      fs::remove(source);
      EXPECT_EQ(co_await served->machine.stop(), 0);
      co_await world.stop();
    }
    {
      World world(ex);
      auto served = co_await serve_as(world, outsider);
      const std::string remote = secret.file.string();
      mesh::FileRequestOptions with_password{std::string("out-secret-1")};
      auto refused = co_await mesh::stat_remote_path(*served->conn, remote, with_password);
      CO_ASSERT_FALSE(refused.has_value());
      const auto* body = mesh::agent_error_body(refused.error());
      CO_ASSERT_TRUE(body != nullptr);
      EXPECT_EQ(body->code, proto::ErrorCode::AdminUnavailable);
      EXPECT_EQ(body->message, "the account Quorvel uses on this machine may not act as its administrator");

      mesh::FileRequestOptions without{std::string()};
      auto asks = co_await mesh::stat_remote_path(*served->conn, remote, without);
      CO_ASSERT_FALSE(asks.has_value());
      EXPECT_EQ(mesh::agent_error_body(asks.error())->message, "the machine asks for the administrator password");
      EXPECT_TRUE(served->machine.has_record("\"Stat\"", "as administrator: "));
      EXPECT_EQ(co_await served->machine.stop(), 0);
      co_await world.stop();
    }
    std::error_code ec;
    fs::remove(local, ec);
  });
}

TEST(AdminFiles, AWrongPasswordIsRefusedWithTheMachinesTextAndTheRightOneServesTheRequest) {
  run([](auto ex) -> Task<void> {
    Secret secret;
    Account admin(unique("pw"), "pw-secret-1");
    Sudoers sudoers(admin.name + " ALL=(root) ALL\n");
    World world(ex);
    auto served = co_await serve_as(world, admin);
    const std::string remote = secret.file.string();
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"not-the-password", "the machine did not accept the password"},
        {"pw-secret-1\nmore", "the machine did not accept the password"},
        {"", "the machine asks for the administrator password"},
    };
    for (const auto& [password, text] : refusals) {
      mesh::FileRequestOptions options{password};
      auto refused = co_await mesh::stat_remote_path(*served->conn, remote, options);
      CO_ASSERT_FALSE(refused.has_value());
      const auto* body = mesh::agent_error_body(refused.error());
      CO_ASSERT_TRUE(body != nullptr);
      EXPECT_EQ(body->code, proto::ErrorCode::AdminPassword) << password;
      EXPECT_EQ(body->message, text) << password;
    }
    // Each refused sudo has ended and was reaped.
    const pid_t daemon = served->machine.program->pid();
    EXPECT_TRUE(co_await eventually([&] { return zombies_of(daemon) == 0; }))
        << zombies_of(daemon) << " sudo processes were left as zombies";
    mesh::FileRequestOptions right{std::string("pw-secret-1")};
    auto stat = co_await mesh::stat_remote_path(*served->conn, remote, right);
    EXPECT_TRUE(stat.has_value()) << (stat ? "" : stat.error().text()) << served->machine.err();
    if (stat) {
      EXPECT_EQ(stat->size, std::string("for root's eyes").size());
    }
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"Stat\"", "as administrator"); }));
    EXPECT_EQ(served->machine.err().find("pw-secret-1"), std::string::npos);
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
