// Who may do what on the machine: the order in which the trust state's
// tables answer, when a change wakes the tasks that follow it, the window
// of refused peers, and what the control plane's messages do to the tables.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/clock.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/run/network_state.hpp"
#include "daemon/run/rejections.hpp"
#include "daemon/run/trust_state.hpp"
#include "daemon/state_files.hpp"

namespace quorvel::daemon {
namespace {

using Bits = proto::Permissions;

proto::EndpointId new_id() { return crypto::SecretKey::generate().public_key(); }

TEST(TrustState, PermissionsComeFromTrustedPeersThenRemovalThenSignedRulesThenTheControlPlane) {
  TestClock clock;
  const auto trusted = new_id(), listed = new_id(), expiring = new_id(), signed_only = new_id();
  Trust trust({trusted}, clock);
  trust.set_control_peers({{listed, Bits{Bits::shell}}, {expiring, Bits{Bits::read}}});
  trust.set_control_expiries({{expiring, clock.now_ms()}});
  // An expiry equal to now has passed.
  EXPECT_EQ(trust.peer_permissions(expiring).bits, 0);
  EXPECT_EQ(trust.peer_permissions(listed).bits, Bits::shell);
  EXPECT_EQ(trust.peer_permissions(trusted).bits, Bits::all);

  // In force, the signed rules are all that counts besides trusted_peers.
  SignedAccess signed_access;
  signed_access.permissions = {{signed_only, Bits{Bits::exec}}};
  trust.set_signed(signed_access);
  EXPECT_EQ(trust.peer_permissions(listed).bits, 0);
  EXPECT_EQ(trust.peer_permissions(signed_only).bits, Bits::exec);
  EXPECT_TRUE(trust.control_peers().empty()) << "the control plane's list is emptied";

  trust.set_removed(true);
  EXPECT_EQ(trust.peer_permissions(signed_only).bits, 0);
  EXPECT_EQ(trust.peer_permissions(trusted).bits, Bits::all) << "trusted_peers keep everything";
  EXPECT_TRUE(trust.allowed_peers().empty());
}

TEST(TrustState, OnlyARealChangeRaisesTheGeneration) {
  Trust trust({});
  const auto peer = new_id(), bare = new_id();
  auto changes = trust.generation().reader();
  EXPECT_TRUE(trust.set_control_peers({{peer, Bits{Bits::read}}}));
  EXPECT_TRUE(changes.has_changed());
  (void)changes.get();
  // The same list, and the same list with a peer that holds nothing (or only bit 7).
  EXPECT_FALSE(trust.set_control_peers({{peer, Bits{Bits::read}}}));
  EXPECT_FALSE(trust.set_control_peers({{peer, Bits{Bits::read}}, {bare, Bits{0x80}}}));
  EXPECT_FALSE(changes.has_changed());
  EXPECT_TRUE(trust.set_control_expiries({{peer, 5}}));
  EXPECT_FALSE(trust.set_control_expiries({{peer, 5}}));
  // Expiries do not count while the signed rules are in force.
  trust.set_signed(SignedAccess{});
  (void)changes.get();
  EXPECT_FALSE(trust.expire_control_entries(UINT64_MAX));
  EXPECT_FALSE(changes.has_changed());
}

// Every connection and long operation wakes on `generation`: a part of the
// signed rules written again unchanged must wake nobody, and the answer
// "changed" must be that part's own.
TEST(TrustState, EachSignedPartReportsAChangeOnlyWhenItChanged) {
  const auto peer = new_id(), other = new_id();
  Trust trust({});
  const MachineTable machines{{peer, MachineGrant{{{22, 22}}, {}, 5}}};
  const BehindGrant lan{{*proto::Subnet::parse("10.9.0.0/24")}, {{*proto::Subnet::parse("10.9.0.0/24"), {{22, 22}}}}};
  const auto grant = std::make_shared<const BehindGrant>(lan);
  auto wider = lan;
  wider.rules[0].ports = {{22, 23}};
  const SignedAccess shell{{{peer, Bits{Bits::shell}}}, {}};
  struct Step {
    const char* what;
    std::function<bool()> write;
    bool changed;
  };
  const Step steps[] = {
      {"the rules come into force", [&] { return trust.set_signed(SignedAccess{}); }, true},
      {"the same again", [&] { return trust.set_signed(SignedAccess{}); }, false},
      {"a peer with bit 7 only holds nothing", [&] { return trust.set_signed(SignedAccess{{{peer, Bits{0x80}}}, {}}); },
       false},
      {"a permission", [&] { return trust.set_signed(shell); }, true},
      {"ports", [&] { return trust.set_signed(SignedAccess{shell.permissions, {{peer, {{80, 80}}}}}); }, true},
      {"machines", [&] { return trust.set_machines({machines, std::nullopt}); }, true},
      {"the same machines", [&] { return trust.set_machines({machines, std::nullopt}); }, false},
      {"this machine's number", [&] { return trust.set_machines({machines, 7}); }, true},
      {"another number", [&] { return trust.set_machines({machines, 8}); }, true},
      {"exit users", [&] { return trust.set_exit_users({peer}); }, true},
      {"the same exit users", [&] { return trust.set_exit_users({peer}); }, false},
      {"another exit user", [&] { return trust.set_exit_users({other}); }, true},
      {"a grant behind", [&] { return trust.set_behind({{peer, grant}}); }, true},
      {"the same shared grant", [&] { return trust.set_behind({{peer, grant}}); }, false},
      {"an equal grant of its own",
       [&] { return trust.set_behind({{peer, std::make_shared<const BehindGrant>(lan)}}); }, false},
      {"a grant whose rule has another port",
       [&] { return trust.set_behind({{peer, std::make_shared<const BehindGrant>(wider)}}); }, true},
      {"the grant given to another peer",
       [&] { return trust.set_behind({{other, std::make_shared<const BehindGrant>(wider)}}); }, true},
  };
  for (const auto& step : steps) {
    const std::uint64_t before = trust.changes();
    EXPECT_EQ(step.write(), step.changed) << step.what;
    EXPECT_EQ(trust.changes() != before, step.changed) << step.what;
  }
  EXPECT_EQ(trust.signed_machines(), machines);
  EXPECT_EQ(trust.own_host(), 8);
  EXPECT_TRUE(trust.is_exit_user(other));
  EXPECT_NE(trust.behind_grant(other), nullptr);

  // The approved subnets are read when someone looks: writing them wakes nobody.
  const std::uint64_t before = trust.changes();
  trust.set_approved(ApprovedSubnets{lan.subnets, {peer}});
  EXPECT_EQ(trust.changes(), before);
  EXPECT_EQ(trust.approved_subnets_for(peer), lan.subnets);

  // Once the rules are out of force, no part of them answers, and the machine
  // table does not come back with the next rules.
  EXPECT_TRUE(trust.set_signed(std::nullopt));
  EXPECT_TRUE(trust.signed_machines().empty());
  EXPECT_EQ(trust.own_host(), std::nullopt);
  EXPECT_FALSE(trust.is_exit_user(other));
  EXPECT_EQ(trust.behind_grant(other), nullptr);
  EXPECT_TRUE(trust.approved_subnets_for(peer).empty());
  EXPECT_TRUE(trust.set_signed(SignedAccess{}));
  EXPECT_TRUE(trust.signed_machines().empty());
}

TEST(TrustState, PortsAreRefusedUntilAListIsKnownAndTrustedPeersReachEveryPort) {
  const auto trusted = new_id(), peer = new_id(), person = new_id();
  Trust trust({trusted});
  trust.set_ports_off();
  trust.set_control_peers({{person, Bits{Bits::read}}});
  EXPECT_TRUE(trust.allowed_port_ranges(trusted).empty());
  EXPECT_FALSE(trust.may_use_ports(trusted));
  // A list that equals the empty one still counts while ports were off.
  EXPECT_TRUE(trust.set_allowed_ports({{peer, {}}}));
  EXPECT_TRUE(trust.allowed_ports().empty()) << "peers without ranges are left out";
  EXPECT_EQ(trust.allowed_port_ranges(trusted), (std::vector<PortRange>{{1, 65535}}));
  EXPECT_FALSE(trust.set_allowed_ports({}));
  EXPECT_TRUE(trust.set_allowed_ports({{peer, {{22, 22}}}}));
  EXPECT_TRUE(trust.may_use_ports(peer)) << "ports alone admit";
  EXPECT_TRUE(trust.may_use_ports(person)) << "a permission admits without ports";
}

TEST(TrustState, ALostPermissionEndsTheWaitAndNamesThePermission) {
  auto trust = std::make_shared<Trust>(std::set<proto::EndpointId>{});
  const auto peer = new_id();
  trust->set_control_peers({{peer, Bits{Bits::read | Bits::write}}});
  PermissionCheck check{trust, peer, proto::Permission::Write};
  EXPECT_TRUE(has_permission(check));
  trust->set_control_peers({{peer, Bits{Bits::read}}});
  EXPECT_FALSE(has_permission(check));
  EXPECT_EQ(permission_lost_error(check).text(), "stopped: this device lost the write permission on this machine");
}

TEST(RejectedPeers, TenAreNamedAWindowAndTheRestSummedUpOnce) {
  Rejections window;
  const SteadyTime t0{};
  std::vector<proto::EndpointId> peers;
  for (int i = 0; i < 11; ++i) peers.push_back(new_id());
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(std::holds_alternative<rejection::Report>(window.note(peers[i], t0 + std::chrono::seconds(i))));
  // The first further refusal says when the window ends; later ones only count.
  auto eleventh = window.note(peers[10], t0 + std::chrono::seconds(100));
  ASSERT_TRUE(std::holds_alternative<rejection::SumUpAfter>(eleventh));
  EXPECT_EQ(std::get<rejection::SumUpAfter>(eleventh).left, std::chrono::seconds(500));
  EXPECT_TRUE(std::holds_alternative<rejection::Count>(window.note(peers[0], t0 + std::chrono::seconds(101))));
  const auto more = window.take();
  EXPECT_EQ(more.connections, 2u);
  EXPECT_EQ(more.devices, 2u);
  // After the summary the next refusal opens a new window and is named.
  EXPECT_TRUE(std::holds_alternative<rejection::Report>(window.note(peers[0], t0 + std::chrono::seconds(102))));
}

TEST(RejectedPeers, ANamedPeerIsCountedAndAQuietWindowIsReplacedAfterTenMinutes) {
  Rejections window;
  const SteadyTime t0{};
  const auto peer = new_id();
  EXPECT_TRUE(std::holds_alternative<rejection::Report>(window.note(peer, t0)));
  EXPECT_TRUE(std::holds_alternative<rejection::SumUpAfter>(window.note(peer, t0 + std::chrono::seconds(1))));
  EXPECT_TRUE(std::holds_alternative<rejection::Count>(window.note(peer, t0 + std::chrono::seconds(2))));
  EXPECT_EQ(window.take().devices, 1u);

  Rejections quiet;
  EXPECT_TRUE(std::holds_alternative<rejection::Report>(quiet.note(new_id(), t0)));
  EXPECT_TRUE(std::holds_alternative<rejection::Report>(quiet.note(peer, t0 + rejection_window)));
  EXPECT_TRUE(std::holds_alternative<rejection::SumUpAfter>(quiet.note(peer, t0 + rejection_window)))
      << "the window that began with the second refusal counts it";
}

proto::Device client(const proto::EndpointId& id, std::uint8_t bits, std::optional<std::uint64_t> expires = {}) {
  proto::Device d;
  d.id = id;
  d.kind = proto::DeviceKind::Client;
  d.access = Bits{bits};
  d.expires_ms = expires;
  return d;
}

TEST(NetworkState, TheAccessListHoldsClientsWithPermissionsAndEveryExpiry) {
  const auto a = new_id(), b = new_id(), machine = new_id();
  proto::Device nas = client(machine, Bits::all);
  nas.kind = proto::DeviceKind::Agent;
  proto::Device invalid = client({}, Bits::all);
  const auto list = access_list_of({client(a, Bits::read), client(b, 0, 77), nas, invalid});
  EXPECT_EQ(list.permissions, (PermissionTable{{a, Bits{Bits::read}}}));
  EXPECT_EQ(list.expiries, (ExpiryTable{{b, 77}}));
}

TEST(NetworkState, ARefusalDuringTheWatchRemovesTheMachineWhateverItsCodeAndANewStateBringsItBack) {
  quorvel::testing::TempDir dir;
  const auto peer = new_id();
  Trust trust({});
  proto::watch_event::Snapshot state;
  state.network = "office";
  state.device.id = new_id();
  state.devices = {client(peer, Bits::shell)};
  for (auto code : {proto::ControlErrorCode::Busy, proto::ControlErrorCode::Internal,
                    proto::ControlErrorCode::Forbidden, proto::ControlErrorCode::NotEnrolled}) {
    auto applied = apply_network_state(state, nullptr, trust, false, dir.path());
    EXPECT_TRUE(std::holds_alternative<apply_outcome::Applied>(applied));
    EXPECT_FALSE(trust.removed());
    EXPECT_EQ(trust.peer_permissions(peer).bits, Bits::shell);
    EXPECT_EQ(load_control_peers(dir.path()).permissions, (PermissionTable{{peer, Bits{Bits::shell}}}));

    auto refused = apply_network_state(proto::watch_event::Error{proto::ControlError{code, "no"}}, nullptr, trust,
                                       false, dir.path());
    EXPECT_TRUE(std::holds_alternative<apply_outcome::Removed>(refused)) << static_cast<int>(code);
    EXPECT_TRUE(trust.removed());
    EXPECT_EQ(trust.peer_permissions(peer).bits, 0) << static_cast<int>(code);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "control_peers"));
  }
}

}  // namespace
}  // namespace quorvel::daemon
