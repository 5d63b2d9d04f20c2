// The website console's questions, asked by a website peer over
// quorvel/console/1 after an admin's app opened the console with a link:
// the network overview, the newest releases of the network's channel and
// the connection map.

#include <gtest/gtest.h>

#include "control/services/tests/frames.hpp"
#include "control/store/server_settings.hpp"
#include "control/updates/tests/release_fixture.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/console_client.hpp"

namespace quorvel::services {
namespace {

using namespace quorvel::services::testing;
using quorvel::testing::WorldOptions;
namespace rq = proto::console_request;
namespace ca = proto::console_answer;
namespace cv = proto::console_view;

// Plays all three parties of the website console in one process: an admin's app that opens it, a
// website that enters with the link, and the server that answers. The link secret from the opened
// address is traded for a session secret, and every later view request carries that one over the
// same connection. The views are then compared with what the test put there: two devices, two
// release files and one machine that cannot report.
TEST(ConsoleViews, TheWebsiteSeesTheNetworkItsReleasesAndItsMap) {
  run([](auto ex) -> Task<void> {
    const auto release_key = crypto::SecretKey::generate();
    WorldOptions options = deny_all();
    // The server is given the public half of the key that signs the releases further down.
    options.release_key = release_key.public_key();
    World w(ex, options);
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin, {}, "desk");
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent, proto::Role::Member, {}, "nas");
    const auto website_key = crypto::SecretKey::generate();
    {
      auto s = w.server().lock_store();
      // The website is known by its public key. The endpoint below is bound with the secret half
      // of the same key, which ties its connection to this stored entry.
      EXPECT_TRUE(store::store_set_website(
          s, store::Website{"https://console.example", crypto::format_endpoint_id(website_key.public_key())}));
    }
    // The admin's app opens the console; the website comes with the link
    // secret of the address the app opened.
    auto opened = co_await mesh::open_website_console(admin.client, "https://console.example");
    CO_ASSERT_TRUE(opened);
    // The secret is everything after the #; the + 1 steps over the sign itself.
    const std::string hex = opened->address.substr(opened->address.find('#') + 1);
    auto link_bytes = crypto::from_hex(hex);
    // The length has to be checked before the copy below, which writes as many bytes as it is
    // given and knows no limit of its own.
    CO_ASSERT_TRUE(link_bytes && link_bytes->size() == 32);
    proto::Secret link;
    std::copy(link_bytes->begin(), link_bytes->end(), link.bytes.begin());

    WorldDevice website;
    // The website does not join the network as the other two do. It gets a bare endpoint and the
    // server's address by hand, and so it appears neither among the devices nor on the map.
    website.endpoint = must(p2p::Endpoint::bind(ex, website_key, {}, p2p::testing::loopback_options()));
    website.endpoint->add_addresses(w.control_id(), {w.control_addr()});
    w.adopt(website.endpoint);
    auto conn = co_await w.connect(website, signin::console_protocol);
    // Named arguments: g++ 12 destroys temporaries passed to coroutines twice.
    const proto::ConsoleRequest enter = rq::Enter{link, "203.0.113.7"};
    auto entered = co_await ask_as<proto::ConsoleAnswer>(*conn, enter);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Entered>(entered));
    // From here on the link is no longer used; this second secret stands for the session.
    const proto::Secret secret = std::get<ca::Entered>(entered).secret;
    // The closure is itself a coroutine and captures by reference, so it, the connection and the
    // secret must outlive each call. The request is a local of the coroutine, which keeps it alive
    // while ask_as is suspended.
    auto view = [&](const proto::ConsoleView& asked) -> Task<proto::ConsoleAnswer> {
      const proto::ConsoleRequest request = rq::View{secret, false, asked};
      co_return co_await ask_as<proto::ConsoleAnswer>(*conn, request);
    };
    const proto::ConsoleView network_view = cv::Network{}, releases_view = cv::Releases{},
                             map_view = cv::ConnectionMap{},
                             report_view = cv::ReportNow{machine.id(), proto::OtherEnd(proto::other_end::Control{})};

    auto network = co_await view(network_view);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Network>(network));
    const proto::Overview& overview = std::get<ca::Network>(network).overview;
    EXPECT_EQ(overview.network, "office");
    // The viewer is the admin whose app opened the link, not the website that asks.
    EXPECT_EQ(overview.viewer, admin.id());
    std::vector<std::string> names;
    for (const auto& d : overview.devices) names.push_back(d.name);
    // Sorted so that the check does not depend on the order in which the server lists devices.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"desk", "nas"}));
    // One user for two devices: join_peer adds a person only for a client, and the nas joins as an
    // agent.
    EXPECT_EQ(overview.users.size(), 1u);
    EXPECT_FALSE(overview.signed_) << "the network's rules are not signed";
    EXPECT_TRUE(overview.waiting.empty());

    // Releases of the dev channel: a valid one is listed, one whose package
    // file is missing is not.
    {
      auto s = w.server().lock_store();
      EXPECT_TRUE(store::store_set_update_channel(s, w.network, proto::UpdateChannel::Dev));
    }
    const auto& releases = w.update_server()->releases();
    // Signs a release for the payload and stores it beside the place where the server looks for
    // the package. With with_package false the signed release is there but its package is not.
    auto place = [&](std::string_view target, std::uint64_t build, bool with_package) {
      const auto payload = updates::testing::payload_of(target, build);
      const auto signed_release =
          mesh::sign_release(release_key, updates::testing::release_of(target, build, payload));
      const auto package = releases.payload_path(signed_release.release);
      // Needed in both cases, since the release file goes into this directory even when no package
      // does.
      std::filesystem::create_directories(package.parent_path());
      if (with_package) updates::testing::write_file(package, payload);
      updates::testing::write_bytes(package.parent_path() / (std::string(target) + ".release"),
                                    proto::encode_body(signed_release));
    };
    // Build 7 comes back as version 0.5.7. The macos build is higher and properly signed, but it
    // has no package and must not be listed.
    place("linux-x86_64", 7, true);
    place("macos", 8, false);
    auto listed = co_await view(releases_view);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Releases>(listed));
    EXPECT_EQ(std::get<ca::Releases>(listed).releases,
              (std::vector<proto::Newest>{{"linux-x86_64", "0.5.7", 7}}));

    auto map = co_await view(map_view);
    CO_ASSERT_TRUE(std::holds_alternative<ca::ConnectionMap>(map));
    EXPECT_EQ(std::get<ca::ConnectionMap>(map).map.devices.size(), 2u);
    auto asked = co_await view(report_view);
    CO_ASSERT_TRUE(std::holds_alternative<ca::ReportNow>(asked));
    CO_ASSERT_EQ(std::get<ca::ReportNow>(asked).answers.size(), 1u);
    // A machine that cannot be reached still gets an entry of its own in the answers, marked
    // Offline, and the request as a whole does not fail.
    EXPECT_EQ(std::get<ca::ReportNow>(asked).answers[0].asked, proto::AskResult::Offline);

    conn->close(0, "done");
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::services
