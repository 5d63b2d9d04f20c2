// The table of halves waiting for a report: merging, stale marked reports,
// which report a full table drops, and the recording switch.

#include "mesh/pending_halves.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::mesh {
namespace {

using proto::HalfState;

// Device 0 makes the control plane the other end. Another number fills the whole device id, so
// equal numbers mean the same party.
proto::Half half(std::uint64_t connection, HalfState state = HalfState::Open, std::uint8_t device = 0) {
  proto::Half h;
  h.connection = connection;
  h.state = state;
  if (device) {
    proto::other_end::Device d;
    d.id.fill(device);
    h.other = d;
  } else {
    h.other = proto::other_end::Control{};
  }
  return h;
}

// Connections in the table's own order, which the expected lists take to be ascending.
std::vector<std::uint64_t> kept(const PendingHalves& t) {
  std::vector<std::uint64_t> out;
  for (const auto& [c, e] : t.entries) out.push_back(c);
  return out;
}

TEST(PendingHalves, SameConnectionKeepsFirstSequenceAndCombinesKinds) {
  struct Case {
    std::vector<std::pair<std::uint8_t, HalfState>> reports;  // kind, state
    bool open0, open2, kind3;
  };
  const Case cases[] = {
      {{{0, HalfState::Open}}, true, false, false},
      {{{1, HalfState::Open}, {0, HalfState::Open}}, false, false, false},
      {{{0, HalfState::Open}, {0, HalfState::Open}}, true, false, false},
      {{{0, HalfState::Closed}}, false, false, false},
      {{{2, HalfState::Open}, {2, HalfState::Open}}, false, true, false},
      {{{3, HalfState::Open}, {1, HalfState::Closed}}, false, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PendingHalves t;
    t.limit = 10;
    // Takes sequence 1, so connection 5 gets 2 and has to keep it; a new number for each report
    // would give 3 in the cases with two.
    halves_table_insert(t, half(99), 1, false);
    for (const auto& [kind, state] : cases[i].reports) halves_table_insert(t, half(5, state), kind, false);
    ASSERT_EQ(t.entries.size(), 2u) << i;
    const PendingHalf& e = t.entries.at(5);
    EXPECT_EQ(e.sequence, 2u) << i;
    // The state is the last report's, while the flags depend on the earlier ones too: open at kind
    // 0 stays false when a kind 1 report came first, and kind 3 stays seen after a later kind 1.
    EXPECT_EQ(e.half.state, cases[i].reports.back().second) << i;
    EXPECT_EQ(e.open_at_kind0, cases[i].open0) << i;
    EXPECT_EQ(e.open_at_kind2, cases[i].open2) << i;
    EXPECT_EQ(e.kind3_seen, cases[i].kind3) << i;
  }
}

TEST(PendingHalves, FullTableDropsOpenBeforeClosedThenUnseenKind3ThenNotOpenAtKind2ThenOldest) {
  struct Report {
    std::uint64_t connection;
    HalfState state;
    std::uint8_t kind;
  };
  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<Report> reports;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {"oldest open goes first, the closed one stays", 3,
       {{1, HalfState::Closed, 1}, {2, HalfState::Open, 1}, {3, HalfState::Open, 1}, {4, HalfState::Open, 1}},
       {1, 3, 4}},
      {"a report with kind 3 outlives older ones without", 2,
       {{1, HalfState::Open, 3}, {2, HalfState::Open, 1}, {3, HalfState::Open, 1}},
       {1, 3}},
      {"a report open at kind 2 goes before other open ones", 2,
       {{1, HalfState::Open, 1}, {2, HalfState::Open, 2}, {3, HalfState::Open, 1}},
       {1, 3}},
      {"limit 0 keeps one", 0, {{1, HalfState::Open, 1}, {2, HalfState::Open, 1}}, {2}},
      {"limit 1 keeps one", 1, {{1, HalfState::Closed, 1}, {2, HalfState::Open, 1}}, {1}},
  };
  for (const Case& c : cases) {
    PendingHalves t;
    t.limit = c.limit;
    // In the first case report 4 overfills the table: of the open ones 2, 3 and 4 the oldest goes,
    // while 1 is older still but stays because it is closed.
    for (const Report& r : c.reports) {
      halves_table_insert(t, half(r.connection, r.state), r.kind, false);
      // A limit of 0 counts as 1. The new report can be the one dropped: with limit 1 and a closed
      // report in place, the open newcomer goes.
      EXPECT_LE(t.entries.size(), std::max<std::size_t>(c.limit, 1)) << c.what;
    }
    EXPECT_EQ(kept(t), c.kept) << c.what;
  }
}

TEST(PendingHalves, MarkedReportOfAPartyGoesWhenAnotherConnectionOfItIsRecorded) {
  PendingHalves t;
  t.limit = 10;
  halves_table_insert(t, half(1, HalfState::Open, 7), 1, true);    // marked, device 7
  halves_table_insert(t, half(2, HalfState::Open, 8), 1, true);    // marked, device 8
  // Drops connection 1, the marked report of the same device. Connection 2 is marked too but
  // belongs to another device.
  halves_table_insert(t, half(3, HalfState::Open, 7), 1, false);   // unmarked, device 7
  halves_table_insert(t, half(4), 1, true);                        // marked, control
  // Drops nothing, since 3 is the reported connection itself, but leaves it marked, which is why
  // connection 6 removes it below.
  halves_table_insert(t, half(3, HalfState::Open, 7), 1, true);    // same connection again
  EXPECT_EQ(kept(t), (std::vector<std::uint64_t>{2, 3, 4}));
  // Another connection of the control plane, so the marked 4 goes.
  halves_table_insert(t, half(5), 1, false);
  halves_table_insert(t, half(6, HalfState::Open, 7), 1, false);
  EXPECT_EQ(kept(t), (std::vector<std::uint64_t>{2, 5, 6}));
}

TEST(PendingHalves, RecordingSwitchedOffLeavesTheTableAndOnWakesWaiters) {
  HalvesSwitch recording;
  PendingHalves t;
  t.limit = 4;
  record_half(recording, t, half(1), 0, false);
  EXPECT_TRUE(t.entries.empty());
  // While the switch is off the change count stays put as well, so nobody waiting for a change is
  // woken for nothing.
  EXPECT_EQ(t.changes.get(), 0u);
  recording.recording = true;
  record_half(recording, t, half(1), 0, false);
  EXPECT_EQ(kept(t), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.changes.get(), 1u);
}

}  // namespace
}  // namespace quorvel::mesh
