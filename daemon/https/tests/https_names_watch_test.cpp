// The list that the packet path follows: the signed rules' HTTPS
// authorities that count while this computer trusts them, with readers
// woken only when the list changes.

#include <gtest/gtest.h>

#include <fstream>

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "daemon/https/https_names_watch.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/names.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::daemon::https {
namespace {

namespace rules = mesh::rules;
using p2p::testing::run;

constexpr auto bound = std::chrono::seconds(20);

Task<HttpsNames> until(Watch<HttpsNames>::Reader& reader, bool filled) {
  auto got = co_await with_timeout(bound, reader.wait_for([&](const HttpsNames& n) { return n.empty() != filled; }));
  if (!got || !*got) throw std::runtime_error("the names list never changed as awaited");
  co_return std::move(**got);
}

TEST(HttpsNamesWatch, TheListFollowsTheRulesWhileThisComputerTrustsTheNetworksAuthorities) {
  run([](auto) -> Task<void> {
    quorvel::testing::TempDir state;
    rules::testing::Network net;
    auto keeper = rules::shared_keeper(rules::testing::key_of(0x71).public_key(), net.rules.document.id, std::nullopt);
    TaskGroup tasks(*co_await this_io_context());
    auto trust = watch_https_trust(tasks, state.path());
    auto names = watch_https_names(tasks, keeper, trust);
    auto plain = watch_https_names(tasks, keeper, std::nullopt);
    EXPECT_TRUE(names.get().empty()) << "no rules yet";

    CO_ASSERT_TRUE(rules::keeper_accept_versions(*keeper, rules::testing::as_trust_state(rules::NextVersion{
                                                              net.rules.headers, net.rules.document_bytes,
                                                              net.rules.directory_bytes, {}})));
    // Alice's laptop, an admin's app, records a sound authority of the
    // network; the nas, a machine, records one too, which does not count.
    const auto domains = mesh::https::all_network_names(net.rules.document);
    auto alices = mesh::https::make_network_authority("home", domains, rules::testing::t0);
    auto nases = mesh::https::make_network_authority("home", domains, rules::testing::t0);
    CO_ASSERT_TRUE(alices && nases);
    auto on = net.next(
        [&](rules::Draft& d) {
          d.document.https.on = d.document.https.known = true;
          d.document.https.authorities = {rules::Authority{net.nas.public_key(), nases->cert},
                                          rules::Authority{net.admin.public_key(), alices->cert}};
        },
        rules::testing::t0 + 10);
    CO_ASSERT_TRUE(rules::keeper_apply_proposed_version(*keeper, on));
    net.rules = *rules::keeper_rules(*keeper);
    const HttpsNames expected{alices->cert};
    // Without a trust choice the list is the rules'; with the choice off it
    // stays empty until the choice is made, and then fills from the rules.
    EXPECT_EQ(co_await until(plain, true), expected);
    EXPECT_TRUE(names.get().empty());
    std::filesystem::create_directories(state / std::string(mesh::https::https_folder));
    std::ofstream(state.path() / mesh::https::https_folder / mesh::https::trust_choice_file) << "";
    EXPECT_EQ(co_await until(names, true), expected);

    // A version with the same names wakes nobody: the next wake is the one
    // of the version that turns HTTPS off.
    CO_ASSERT_TRUE(rules::keeper_apply_proposed_version(
        *keeper, net.next([](rules::Draft& d) { d.document.devices[1].tags = {"disks"}; }, rules::testing::t0 + 20)));
    net.rules = *rules::keeper_rules(*keeper);
    CO_ASSERT_TRUE(rules::keeper_apply_proposed_version(
        *keeper, net.next([](rules::Draft& d) { d.document.https.on = false; }, rules::testing::t0 + 30)));
    auto woke = co_await with_timeout(bound, names.changed());
    CO_ASSERT_TRUE(woke && *woke);
    EXPECT_TRUE(names.get().empty());
    tasks.close();
    co_await tasks.join();
  });
}

}  // namespace
}  // namespace quorvel::daemon::https
