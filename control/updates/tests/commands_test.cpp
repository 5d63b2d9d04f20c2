// The update commands as a person runs them, against a real service.

#include "control/updates/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "control/updates/tests/service_fixture.hpp"
#include "crypto/endpoint_id.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/relay/server.hpp"
#include "base/timeout.hpp"

namespace quorvel::updates {
namespace {

using namespace testing;
using p2p::testing::run;

TEST(UpdateCommands, NewKeyWritesOneLineToEachStream) {
  std::ostringstream out, err;
  ASSERT_TRUE(update_new_key(out, err));
  std::string secret = out.str(), pub = err.str();
  // 64 hexadecimal digits and the newline.
  ASSERT_EQ(secret.size(), 65u);
  EXPECT_EQ(secret.back(), '\n');
  ASSERT_TRUE(pub.starts_with("public half: "));
  std::array<std::uint8_t, 32> seed{};
  ASSERT_TRUE(crypto::from_hex_into(std::string_view(secret).substr(0, 64), seed));
  auto key = crypto::SecretKey::from_seed(seed);
  // Deriving the public half again from the printed secret shows that the two lines belong to one
  // pair.
  EXPECT_EQ(pub, "public half: " + crypto::to_hex(key.public_key()) + "\n");
}

// Each case breaks one input and leaves the others good, so the expected error can come only from
// that input. Nothing answers at the ticket's address, so a command that went on to dial would
// fail with another text.
TEST(UpdateCommands, RefusedBeforeAnythingIsSent) {
  run([](auto) -> Task<void> {
    fs::path work = make_temp_dir();
    proto::JoinTicket t;
    t.control = crypto::SecretKey::generate().public_key();  // nobody answers there
    t.control_addrs.direct = {"127.0.0.1:9"};
    std::string ticket = mesh::encode_join_ticket(t);
    std::string key = crypto::to_hex(crypto::SecretKey::generate().seed());
    write_file(work / "empty", "");
    write_file(work / "one", "1");
    // A bound Unix socket gives a path that exists but that open refuses, which is a different
    // failure from a missing file.
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // Copying at most one byte less than the array keeps the final zero from the initialisation,
    // so the path stays terminated.
    std::strncpy(at.sun_path, (work / "socket").c_str(), sizeof at.sun_path - 1);
    CO_ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    struct Case {
      std::string file, target, key;
      // In the rows below, key.substr(1) is 63 digits, one short; the four "not a release" rows
      // try an empty file, build 0, a capital letter and a target of 33 letters.
      std::uint64_t build;
      std::string error_start;
    } cases[] = {
        {"one", "macos", key.substr(1), 3, "that is not a release key"},
        {"empty", "macos", key, 3, "not a release anyone could use: "},
        {"one", "macos", key, 0, "not a release anyone could use: "},
        {"one", "Macos", key, 3, "not a release anyone could use: "},
        {"one", std::string(33, 'm'), key, 3, "not a release anyone could use: "},
        {"missing", "macos", key, 3, "reading " + (work / "missing").string() + ": No such file or directory"},
        // There, but no file that opens: the system's own reason.
        {"socket", "macos", key, 3, "No such device or address"},
    };
    PublisherOptions options{loopback_options()};
    for (auto& c : cases) {
      std::ostringstream out;
      fs::path file = work / c.file;
      auto r = co_await update_publish(file, c.target, c.build, ticket, c.key, out, options);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
      // A refused publish must print nothing, as scripts read this stream for results.
      EXPECT_TRUE(out.str().empty());
    }
    ::close(socket_fd);
    std::error_code ec;
    fs::remove_all(work, ec);
  });
}

TEST(UpdateCommands, PromoteNeedsStoredReleasesOfTheKey) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    // Every platform has build 5, so the refusal of build 9 below is about the number and not
    // about an empty folder.
    for (auto t : platform_targets) s.place(t, 5, true, false);
    std::string ticket = s.ticket(), key = s.secret_hex();
    PublisherOptions options{loopback_options()};
    std::ostringstream out;
    auto missing = co_await update_promote(9, ticket, key, out, options);
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the control plane has no release of build 9");
    // A well-formed key that did not sign the stored releases: it passes the parsing, and the
    // refusal comes from checking the releases against it.
    std::string other_key = crypto::to_hex(crypto::SecretKey::generate().seed());
    auto foreign = co_await update_promote(5, ticket, other_key, out, options);
    CO_ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "a stored release is not signed with the release key");
    EXPECT_TRUE(out.str().empty());
    // Neither refused promotion may leave a stable record behind, not even for some of the
    // platforms.
    for (auto t : platform_targets) EXPECT_FALSE(s.releases().stable_release(t));
    co_await s.stop();
  });
}

// Until the endpoint is let in by a relay; false when that takes too long.
Task<bool> relay_reached(std::shared_ptr<p2p::Endpoint> endpoint) {
  // The endpoint is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures would stay in the lambda object.
  auto reaching = [](std::shared_ptr<p2p::Endpoint> e) -> Task<bool> {
    auto own = e->own_addresses();
    while (own.relay.empty()) {
      auto next = co_await e->next_own_addresses(own.version);
      // No further addresses will come, so waiting longer is pointless.
      if (!next) co_return false;
      own = std::move(*next);
    }
    co_return true;
  };
  auto reached = co_await with_timeout(std::chrono::seconds(30), reaching(std::move(endpoint)));
  // Two ways to fail: an empty result means the time ran out, and a false one that the address
  // updates ended first.
  co_return reached && *reached;
}

TEST(UpdateCommands, PublishAndPromoteReachAControlPlaneThatOnlyARelayReaches) {
  run([](auto ex) -> Task<void> {
    // No direct path anywhere: every datagram goes through the world's relay.
    auto relayed = loopback_options();
    relayed.direct_paths = false;
    Service s;
    co_await s.start(relayed, relayed);
    // The ticket is made only after this, because without direct paths the relay is the one way to
    // the service.
    CO_ASSERT_TRUE(co_await relay_reached(s.server_endpoint));

    const proto::JoinTicket t = s.world->ticket_with("unused", quorvel::testing::Route::relay);
    // Guards the test itself: a direct address in the ticket would let the commands pass without
    // using the relay.
    CO_ASSERT_TRUE(t.control_addrs.direct.empty() && !t.relays.empty());
    const std::string ticket = mesh::encode_join_ticket(t), key = s.secret_hex();
    PublisherOptions options{relayed};
    fs::path work = make_temp_dir();
    // All the platforms are published before the promotion below, which takes only a build number
    // and no target.
    for (auto target : platform_targets) {
      std::ostringstream out;
      fs::path file = work / target;
      write_file(file, payload_of(target, 7));
      // Named values for the coroutine's parameters. This t hides the ticket, whose text was
      // already made above.
      std::string t(target);
      auto published = co_await update_publish(file, t, 7, ticket, key, out, options);
      // Records the failure without leaving the coroutine, so the service is still stopped and the
      // folder removed at the end.
      if (!published) ADD_FAILURE() << published.error().text();
      // The version is the program's own, so this text and the one for the promotion change with
      // it.
      EXPECT_EQ(out.str(), fmt::format("published {} 0.5.0-beta (build 7), {} bytes\n", target,
                                       payload_of(target, 7).size()));
    }
    std::ostringstream out;
    auto promoted = co_await update_promote(7, ticket, key, out, options);
    if (!promoted) ADD_FAILURE() << promoted.error().text();
    // Searched for and not compared whole, since the output has a line for each promoted release.
    EXPECT_NE(out.str().find("stable now: linux-x86_64 0.5.0-beta (build 7)\n"), std::string::npos) << out.str();
    // Read back from the service's own folder, so the promotion is checked by its stored result as
    // well as by its output.
    EXPECT_TRUE(s.releases().stable_release("linux-x86_64"));
    std::error_code ec;
    fs::remove_all(work, ec);
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::updates
