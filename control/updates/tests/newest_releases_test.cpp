/*
 * Asks a running service what its network's channel offers, while the records on disk are damaged
 * step by step. The channel stored for the network selects dev or stable records, and a record
 * that fails its checks is left out instead of failing the list. The steps share one folder, so
 * later expectations rest on files placed earlier.
 */
#include "control/updates/newest_releases.hpp"

#include <gtest/gtest.h>

#include "control/updates/tests/service_fixture.hpp"

namespace quorvel::updates {
namespace {

using namespace testing;
using p2p::testing::run;

TEST(NewestReleases, EachChannelListsItsOwnUsableReleases) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    s.place("linux-x86_64", 3, true, false);
    auto mac = s.place("macos", 4, true, false);
    fs::remove(s.releases().payload_path(mac.release));  // orphaned: left out
    // Properly signed, but for macos: the target inside the record has to match the file name, so
    // windows-x86_64 is left out.
    write_bytes(s.updates_dir() / "windows-x86_64.release", proto::encode_body(s.signed_of("macos", 2)));

    s.set_channel(proto::UpdateChannel::Dev);
    auto dev = co_await newest_releases_for(*s.updates, s.network);
    EXPECT_EQ(dev, (std::vector<proto::Newest>{{"linux-x86_64", "0.5.3", 3}}));

    // Stable: a 63-byte channel signature is no signature; the dev release
    // is never shown in its place.
    auto linux3 = s.signed_of("linux-x86_64", 3);
    auto sig = s.stable_sig_of(linux3.release);
    sig.pop_back();
    write_bytes(s.updates_dir() / "linux-x86_64.stable",
                proto::encode_body(proto::ChannelRelease{proto::UpdateChannel::Stable, linux3, sig}));
    s.set_channel(proto::UpdateChannel::Stable);
    auto stable = co_await newest_releases_for(*s.updates, s.network);
    EXPECT_TRUE(stable.empty());
    s.place("windows-x86_64", 2, false, true);
    stable = co_await newest_releases_for(*s.updates, s.network);
    EXPECT_EQ(stable, (std::vector<proto::Newest>{{"windows-x86_64", "0.5.2", 2}}));

    {
      // The scope gives the store lock back before the next co_await.
      auto locked = s.control().lock_store();
      auto renamed = locked.db().execute("ALTER TABLE networks RENAME COLUMN update_channel TO gone");
      CO_ASSERT_TRUE(renamed);
    }
    // A channel that cannot be read counts as dev.
    auto unreadable = co_await newest_releases_for(*s.updates, s.network);
    // The channel was last set to stable, which would list windows-x86_64 at build 2; getting
    // linux-x86_64 at build 3 shows the fallback to dev.
    EXPECT_EQ(unreadable, (std::vector<proto::Newest>{{"linux-x86_64", "0.5.3", 3}}));
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::updates
