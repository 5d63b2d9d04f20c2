/*
 * Tests the check of the audit logs and the paged walks that feed it. Writers sign and chain
 * records into a trail, a test damages or removes some of them, and the check then goes over the
 * entries in order and returns problems, counts and tips. The tips of one check can be handed to
 * the next, which is how records that vanish between two checks are noticed. The paging tests need
 * only ids, so they use a simpler log that also records the questions asked. A writer carries its
 * seq and prev from one record to the next, so the order of the writes matters.
 */
#include "mesh/rules/audit_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace ev = proto::audit_event;
using testing::key_of;

constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::string_view vanished = "was here at the last check and has been deleted or replaced since";

// The trail as the control plane stores it: entries with growing ids.
struct Trail {
  std::vector<AuditEntry> entries;

  // Appends a signed entry whose id is one above the last, starting at 1. An entry of the control
  // plane has no source_id. The returned reference lets a test damage the stored entry, but it
  // holds only until the next add, which may move the vector's elements.
  AuditEntry& add(const crypto::SecretKey& key, std::optional<std::string> name, bool control, AuditRecord r,
                  bool pq = false) {
    AuditEntry e;
    e.id = entries.empty() ? 1 : entries.back().id + 1;
    e.source = std::move(name);
    if (!control) e.source_id = key.public_key();
    // Signed before the move below, which would leave r without its event.
    e.signed_.sig = sign_audit_record(r, key, pq);
    e.signed_.record = std::move(r);
    entries.push_back(std::move(e));
    return entries.back();
  }

  // The control plane's side of a QueryAudit.
  AuditPage answer(const AuditQuery& q) const {
    AuditPage page;
    // A limit of 0 stands for 100.
    const std::uint32_t limit = q.limit ? q.limit : 100;
    // Newest first ignores next: a page cut short by the limit does not say so.
    if (!q.oldest_first) {
      for (auto it = entries.rbegin(); it != entries.rend() && page.entries.size() < limit; ++it)
        if (!q.after_id || it->id > *q.after_id) page.entries.push_back(*it);
      return page;
    }
    for (const AuditEntry& e : entries) {
      if (q.after_id && e.id <= *q.after_id) continue;
      // The page is full and one more entry exists, so there is more to ask for. With 2500 entries
      // and a limit of 1000, the pages end with next at 1000, next at 2000 and no next; a last
      // page that is exactly full has none either.
      if (page.entries.size() == limit) {
        page.next = page.entries.back().id;
        break;
      }
      page.entries.push_back(e);
    }
    return page;
  }
};

// One device's log.
struct Writer {
  crypto::SecretKey key;
  std::string name;
  bool control = false;
  std::uint64_t log = 1;
  std::uint64_t seq = 0;
  crypto::Hash prev{};

  // Writes the next record of this log. The writer's prev is taken from the record as written, so
  // a later change to the stored entry breaks that entry's signature but not what the writer goes
  // on with. Tests set seq, log or prev between two writes to make gaps, new logs and broken
  // links.
  AuditEntry& write(Trail& trail, std::uint64_t time_ms, AuditEvent event = ev::Rejected{}, bool pq = false) {
    AuditRecord r;
    r.log = log;
    r.seq = ++seq;
    r.time_ms = time_ms;
    r.prev = prev;
    r.event = std::move(event);
    prev = audit_record_hash(r);
    return trail.add(key, control ? std::nullopt : std::optional(name), control, std::move(r), pq);
  }
};

struct Fixture {
  crypto::SecretKey control_key = key_of(1);
  Writer control{control_key, "control", true};
  Writer nas{key_of(2), "nas"};
  Trail trail;

  LogCheck check(std::map<AuditSource, CheckTip> tips = {}, std::uint64_t now_ms = 0) const {
    LogCheck c;
    c.control_id = control_key.public_key();
    c.tips = std::move(tips);
    c.now_ms = now_ms;
    return c;
  }
  // Takes the check by value, because the checking changes it: the same LogCheck can be run again
  // from its starting state.
  LogCheckResult run(LogCheck c) const {
    for (const AuditEntry& e : trail.entries) check_audit_entry(c, e);
    return finish_log_check(c);
  }
};

std::vector<std::string> messages(const LogCheckResult& r) {
  std::vector<std::string> out;
  for (const auto& p : r.problems) out.push_back(p.source + ": " + p.message);
  return out;
}

TEST(AuditLogCheck, SoundLogsGiveTipsAndNoProblems) {
  Fixture f;
  f.control.write(f.trail, 10, ev::Control{"network created"});
  for (int i = 0; i < 3; ++i) f.nas.write(f.trail, 100 + i);
  const auto r = f.run(f.check());
  EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(messages(r));
  EXPECT_EQ(r.checked, 4u);
  const std::vector<std::pair<std::string, std::uint64_t>> sources{{"control", 1}, {"nas", 3}};
  EXPECT_EQ(r.sources, sources);
  ASSERT_EQ(r.tips.size(), 2u);
  // The tip is the writer's last record: log 1, seq 3, time 100 + 2 = 102, and its hash, which the
  // writer holds as prev.
  EXPECT_EQ(r.tips.at(f.nas.key.public_key()), (CheckTip{"nas", 1, 3, 102, f.nas.prev}));
  // None of the four records has a post-quantum signature, nor does a later one cover them.
  EXPECT_EQ(r.uncovered, 4u);

  // The next check sees the same records again: nothing to report.
  const auto again = f.run(f.check(r.tips));
  EXPECT_TRUE(again.problems.empty()) << ::testing::PrintToString(messages(again));
}

TEST(AuditLogCheck, DamagedLogsAreReportedAtTheirRecord) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> damage;  // applied after two sound records
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gap",
       [](Fixture& f) {
         // Two sound records leave seq at 2. Adding 2 makes it 4 and the write makes it 5, so 3
         // and 4 are the missing ones.
         f.nas.seq += 2;
         f.nas.write(f.trail, 5);
       },
       "nas: records 3..4 are missing"},
      {"wrong prev",
       [](Fixture& f) {
         // One flipped bit in the link. The record is signed with it, so the signature holds and
         // only the chaining fails.
         f.nas.prev[0] ^= 1;
         f.nas.write(f.trail, 5);
       },
       "nas: does not chain to the record before it"},
      {"new log",
       [](Fixture& f) {
         f.nas.log = 2;
         // A new log begins like a first one, at seq 1 after the write and with a zero prev; only
         // its log number differs from the one before.
         f.nas.seq = 0;
         f.nas.prev = {};
         f.nas.write(f.trail, 5);
       },
       "nas: a new log starts here (the machine lost its log file?)"},
      {"forged", [](Fixture& f) { f.nas.write(f.trail, 5).signed_.record.time_ms = 6; },
       "nas: the signature does not verify"},
      {"another writer",
       [](Fixture& f) {
         // Signed again by key 9 while the entry still names the nas as its source.
         auto& e = f.nas.write(f.trail, 5);
         e.signed_.sig = sign_audit_record(e.signed_.record, key_of(9), false);
       },
       "nas: the signature does not verify"},
      {"short signature", [](Fixture& f) { f.nas.write(f.trail, 5).signed_.sig.resize(63); },
       "nas: the signature does not verify"},
      {"other post-quantum key",
       [](Fixture& f) {
         f.nas.write(f.trail, 5, ev::Rejected{}, true);
         auto& e = f.nas.write(f.trail, 6, ev::Rejected{}, true);
         const auto sig = sign_audit_record(e.signed_.record, key_of(9), true);
         // The first 64 bytes stay the nas's own ed25519 signature. What follows comes from key 9
         // and was made for this very record, so the change of key is all there is to report.
         std::copy(sig.begin() + 64, sig.end(), e.signed_.sig.begin() + 64);
       },
       "nas: the post-quantum signature is by another key than earlier ones from here"},
      {"no checkpoint",
       [](Fixture& f) {
         // This signature is the checkpoint that starts the count, and the next is due 60,000 ms
         // later. The record at 60,999 is 1 ms short of that, the one at 61,000 is reported, and
         // the one at 120,999 is again 1 ms short, counted from 61,000.
         f.nas.write(f.trail, 1000, ev::Rejected{}, true);
         f.nas.write(f.trail, 60'999);
         f.nas.write(f.trail, 61'000);
         f.nas.write(f.trail, 120'999);  // the due checkpoint moved to 61,000
       },
       "nas: a checkpoint was due here, and the record has no post-quantum signature: it may have been cut off"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.nas.write(f.trail, 1);
    f.nas.write(f.trail, 2);
    c.damage(f);
    const auto r = f.run(f.check());
    // The whole list is compared, so a damage must give its one message and no further ones, for
    // instance from the records around it.
    EXPECT_EQ(messages(r), std::vector<std::string>{c.expected}) << c.name;
  }
}

TEST(AuditLogCheck, PostQuantumCheckpointsCoverTheRecordsBeforeThem) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.nas.write(f.trail, i);
  f.nas.write(f.trail, 3, ev::Rejected{}, true);
  f.nas.write(f.trail, 4);
  LogCheck c = f.check();
  // The key the rules record for the nas, as the id of the post-quantum key derived from its
  // device key.
  c.pq_keys[f.nas.key.public_key()] = crypto::pq_key_id(crypto::device_pq_key(f.nas.key)->public_key());
  auto r = f.run(c);
  EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(messages(r));
  // The checkpoint is the fourth record: it covers itself and the three before it, and the fifth
  // waits for a later one.
  EXPECT_EQ(r.covered, 4u);
  EXPECT_EQ(r.uncovered, 1u);

  c.pq_keys[f.nas.key.public_key()] = crypto::Hash{};
  r = f.run(c);
  EXPECT_EQ(messages(r),
            std::vector<std::string>{"nas: the post-quantum signature is by another key than the rules record"});
  // The three records before it lost their cover; the one after starts afresh.
  EXPECT_EQ(r.covered, 0u);
  // Three records before the refused checkpoint and one after it; the checkpoint itself is in
  // neither count.
  EXPECT_EQ(r.uncovered, 4u);
}

TEST(AuditLogCheck, ARecordStoredWithOtherContentIsReportedAgainAndAgain) {
  Fixture f;
  f.nas.write(f.trail, 1);
  f.nas.write(f.trail, 2);
  const auto first = f.run(f.check());
  // The second record is replaced by one of the same log and seq.
  f.trail.entries.pop_back();
  // The writer is set back to just after the first record, so the new second record has a valid
  // signature and link. Only the tip of the earlier check, which holds the old record's hash,
  // shows the exchange.
  f.nas.seq = 1;
  f.nas.prev = audit_record_hash(f.trail.entries[0].signed_.record);
  f.nas.write(f.trail, 3);
  const auto second = f.run(f.check(first.tips));
  EXPECT_EQ(messages(second), std::vector<std::string>{"nas: " + std::string(vanished)});
  // The old tip is kept. Were it replaced by the new record's, the next check would have nothing
  // left to report.
  EXPECT_EQ(second.tips, first.tips);
  EXPECT_EQ(messages(f.run(f.check(second.tips))), messages(second));
}

TEST(AuditLogCheck, EachWritersRecordsAreJudgedByTheirOwnKeyAlone) {
  // Four writers' records interleaved: the check keeps one checked key per
  // writer, and a key strict verification refuses fails all of its records.
  Fixture f;
  Writer lab{key_of(3), "lab"};
  Writer odd{key_of(4), "odd"};
  proto::Bytes32 refused{};
  refused[0] = 1;  // the neutral point: of order 1
  std::vector<std::uint64_t> odd_ids;
  std::uint64_t forged = 0;
  for (std::uint64_t i = 0; i < 6; ++i) {
    f.control.write(f.trail, 10 * i, ev::Control{"changed setting"});
    auto& nas = f.nas.write(f.trail, 10 * i + 1);
    // Changed after signing, in the middle of the run: the nas records before and after it must
    // still verify, and the next one still links to the record as it was written.
    if (i == 3) {
      nas.signed_.record.time_ms += 1;
      forged = nas.id;
    }
    lab.write(f.trail, 10 * i + 2);
    auto& o = odd.write(f.trail, 10 * i + 3);
    // The record is signed by key 4, but the entry now names a key that is refused, so all six
    // entries of this writer fail.
    o.source_id = refused;
    odd_ids.push_back(o.id);
  }
  const auto r = f.run(f.check());
  std::vector<std::pair<std::string, std::uint64_t>> failed;
  for (const auto& p : r.problems) {
    EXPECT_EQ(p.message, "the signature does not verify") << p.source;
    failed.emplace_back(p.source, p.id);
  }
  std::vector<std::pair<std::string, std::uint64_t>> expected{{"nas", forged}};
  for (auto id : odd_ids) expected.emplace_back("odd", id);
  // The problems may come in another order than the expected list, which is already sorted: the
  // nas entry first, then odd's by growing id.
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, expected);
  // Six rounds of four writers; records that fail are counted as checked too.
  EXPECT_EQ(r.checked, 24u);
}

TEST(AuditLogCheck, AnEmptyTrailLosesEveryTip) {
  Fixture f;
  std::map<AuditSource, CheckTip> tips{{std::nullopt, CheckTip{"control", 1, 4, 50, {}}}};
  const auto r = f.run(f.check(tips));
  ASSERT_EQ(r.problems.size(), 1u);
  // No entry stands for the loss, so the id is 0, while the seq 4 and time 50 are those of the
  // tip.
  EXPECT_EQ(r.problems[0], (LogProblem{"control", std::string(vanished), 0, 4, 50}));
  EXPECT_EQ(r.checked, 0u);
  EXPECT_TRUE(r.sources.empty());
  // The tip outlives a check that found nothing, so the loss will be reported again.
  EXPECT_EQ(r.tips, tips);
}

// Old records were removed: the nas log now starts at `first_seq` (its prev
// names the removed record before), and the control plane left a note.
struct Removal {
  std::uint64_t note_written_ms;
  std::uint64_t now_ms;
  std::uint64_t first_seq;
  std::uint64_t item_seq;
  bool prev_matches = true;
};

// Builds a trail of two entries, the note and the first nas record left, and checks it at the
// case's time. The nas writer is set as though it had written the removed records, so no record
// before first_seq needs to exist.
LogCheckResult after_removal(const Removal& c, std::map<AuditSource, CheckTip> tips = {}) {
  Fixture f;
  const std::uint64_t before_ms = 100 * day_ms;
  crypto::Hash removed_hash{};
  removed_hash.fill(0x44);
  // What the note says of the nas: log 1 was removed up to and including item_seq, whose record
  // had this hash.
  const LastRemoved item{f.nas.key.public_key(), 1, c.item_seq, removed_hash};
  f.control.write(f.trail, c.note_written_ms, ev::Control{removal_note_text(4, before_ms, 30, std::span(&item, 1))});
  // The write adds one: for a first_seq of 5 the writer is left at 4.
  f.nas.seq = c.first_seq - 1;
  f.nas.prev = c.prev_matches ? removed_hash : crypto::Hash{};
  f.nas.write(f.trail, before_ms + 1);
  return f.run(f.check(std::move(tips), c.now_ms));
}

TEST(AuditLogCheck, ARemovalNoteExplainsTheLogsItCutOnlyOnceItCounts) {
  constexpr std::uint64_t before_ms = 100 * day_ms;
  const std::string start = "nas: the log does not start at its first record";
  struct Case {
    std::string name;
    Removal removal;
    bool explained;
  };
  // The note has to be written, and the check run, no earlier than 30 days after the time it
  // removed up to. One day or one millisecond less and it explains nothing. The log must also go
  // on right after the note's item, at 5 after 4, with a prev equal to the item's hash.
  const std::vector<Case> cases = {
      {"note counts", {before_ms + 30 * day_ms, before_ms + 30 * day_ms, 5, 4}, true},
      {"note written too soon", {before_ms + 29 * day_ms, before_ms + 40 * day_ms, 5, 4}, false},
      {"check runs too soon", {before_ms + 30 * day_ms, before_ms + 30 * day_ms - 1, 5, 4}, false},
      {"one more record gone", {before_ms + 30 * day_ms, before_ms + 30 * day_ms, 6, 4}, false},
      {"other prev", {before_ms + 30 * day_ms, before_ms + 30 * day_ms, 5, 4, false}, false},
  };
  for (const Case& c : cases) {
    const auto r = after_removal(c.removal);
    EXPECT_EQ(messages(r), c.explained ? std::vector<std::string>{} : std::vector<std::string>{start}) << c.name;
  }
}

TEST(AuditLogCheck, TipsOfRemovedRecordsAreExplainedByTheNote) {
  constexpr std::uint64_t before_ms = 100 * day_ms;
  // The log starts at 13, right after the note's item 12, and both times are just late enough: the
  // start itself is explained, and any problem left comes from the tip.
  const Removal counts{before_ms + 30 * day_ms, before_ms + 30 * day_ms, 13, 12};
  const Bytes32 nas = key_of(2).public_key();
  struct Case {
    CheckTip tip;
    bool explained;
  };
  // A tip is explained when its time is before the note's limit, so before_ms - 1 passes and
  // before_ms does not. At the item's own seq, 12, the hash is known and has to match as well.
  const std::vector<Case> cases = {
      {{"nas", 1, 10, before_ms - 1, {}}, true},   // an earlier record of the removed run
      {{"nas", 1, 10, before_ms, {}}, false},      // stored too late to be removed
      {{"nas", 3, 10, before_ms - 1, {}}, true},   // another log, gone as a whole
      {{"nas", 1, 12, before_ms - 1, {}}, false},  // the last removed, but another hash
  };
  for (const Case& c : cases) {
    const auto r = after_removal(counts, {{nas, c.tip}});
    EXPECT_EQ(r.problems.size(), c.explained ? 0u : 1u) << c.tip.log << " " << c.tip.seq << " " << c.tip.time_ms;
  }
  // A tip after the note's item is still reported.
  const auto r =
      after_removal(Removal{before_ms + 30 * day_ms, before_ms + 30 * day_ms, 13, 9}, {{nas, {"nas", 1, 10, 5, {}}}});
  // The item ends at 9. It explains neither a log that starts at 13 nor the tip at 10, though that
  // tip's time, 5, is well before the limit.
  EXPECT_EQ(messages(r), (std::vector<std::string>{"nas: the log does not start at its first record",
                                                   "nas: " + std::string(vanished)}));
}

// Serves a trail as the control plane would and notes the questions when asked is given. The trail
// is held by reference, so changes made to it after this call are seen. The trail, the list and
// the returned function must outlive the tasks made from it, as the coroutine reads its captures
// through the closure.
AuditFetch fetch_from(const Trail& trail, std::vector<AuditQuery>* asked = nullptr) {
  return [&trail, asked](AuditQuery q) -> Task<Result<AuditPage>> {
    if (asked) asked->push_back(q);
    co_return trail.answer(q);
  };
}

TEST(AuditLogCheck, TheWholeLogIsWalkedPageByPage) {
  Fixture f;
  for (int i = 0; i < 2500; ++i) f.nas.write(f.trail, i);
  auto progress = std::make_shared<AuditCheckProgress>();
  int repaints = 0;
  progress->repaint = [&] { ++repaints; };
  std::vector<AuditQuery> asked;
  Runtime rt(RuntimeOptions{1, 1});
  auto r =
      rt.block_on(check_network_audit_log(fetch_from(f.trail, &asked), {}, f.control_key.public_key(), {}, progress));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->problems.empty());
  EXPECT_EQ(r->checked, 2500u);
  // Pages of 1000, 1000 and 500 entries, with one repaint for each.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(repaints, 3);
  EXPECT_EQ(progress->checked, 2500u);
  EXPECT_EQ(progress->last_id, 2500u);

  // A record changed in the middle of a page, and records of a second
  // writer, are judged as one by one: only the changed record fails.
  Writer lab{key_of(3), "lab"};
  for (int i = 0; i < 300; ++i) lab.write(f.trail, 3000 + i);
  f.trail.entries[1500].signed_.record.time_ms += 1;
  auto changed = rt.block_on(check_network_audit_log(fetch_from(f.trail), {}, f.control_key.public_key(), {}, nullptr));
  ASSERT_TRUE(changed) << changed.error().text();
  ASSERT_EQ(changed->problems.size(), 1u) << ::testing::PrintToString(messages(*changed));
  // Index 1500 holds id 1501 and seq 1501; its time was 1500 and is now 1501.
  EXPECT_EQ(changed->problems[0], (LogProblem{"nas", "the signature does not verify", 1501, 1501, 1501}));
  EXPECT_EQ(changed->checked, 2800u);

  // A control plane that does not move on ends the check.
  AuditFetch stuck = [](AuditQuery q) -> Task<Result<AuditPage>> {
    AuditPage page;
    // A next equal to the cursor asked with would have the same question asked forever. The first
    // question has no cursor, so the error names entry 0.
    page.next = q.after_id.value_or(0);
    co_return page;
  };
  auto stopped = rt.block_on(check_network_audit_log(stuck, {}, {}, {}, nullptr));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the control plane did not continue the audit log after entry 0");
}

TEST(AuditLogCheck, ActivityListsTheNewestTwoHundredOrMore) {
  Fixture f;
  for (int i = 0; i < 700; ++i) f.nas.write(f.trail, i);
  Runtime rt(RuntimeOptions{1, 1});
  std::vector<AuditQuery> asked;
  auto listed = rt.block_on(load_activity(fetch_from(f.trail, &asked), AuditQuery{}));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_GE(listed->size(), 200u);
  // Ids fall by one from 700, which rules out gaps and repeats where two pages meet.
  for (std::size_t i = 0; i < listed->size(); ++i) ASSERT_EQ((*listed)[i].id, 700 - i);
  EXPECT_EQ(asked.front().limit, 50u);
  EXPECT_FALSE(asked.front().oldest_first);

  // Going back further than the trail reaches ends at its first entry.
  auto older = rt.block_on(page_audit_log_older(fetch_from(f.trail), AuditQuery{}, 31, 1000));
  ASSERT_TRUE(older);
  // Ids below 31 are wanted, up to 1000 of them, and only 30 to 1 exist.
  ASSERT_EQ(older->size(), 30u);
  EXPECT_EQ(older->front().id, 30u);
  EXPECT_EQ(older->back().id, 1u);
}

// A log of ids 1..newest as a server answers for it, which records every
// question it was asked; `stuck` answers `next` equal to the cursor.
struct IdLog {
  std::uint64_t newest = 0;
  std::vector<AuditQuery> asked{};
  bool stuck = false;
  // Entries past the question's limit, as a careless server might send.
  std::uint64_t extra = 0;

  // The function holds this, so the log must stay in place while its tasks run.
  AuditFetch fetch() {
    return [this](AuditQuery q) -> Task<Result<AuditPage>> {
      asked.push_back(q);
      AuditPage page;
      const std::uint64_t after = q.after_id.value_or(0);
      for (std::uint64_t id = after + 1; id <= newest && page.entries.size() < q.limit + extra; ++id) {
        AuditEntry e;
        e.id = id;
        page.entries.push_back(e);
      }
      // The cursor goes no further than the limit, even when extra entries are sent: asked after
      // 20 for 10 with 5 extra, the page holds 21 to 35 but next is 30.
      const std::uint64_t last = page.entries.empty() ? after : std::min(after + q.limit, page.entries.back().id);
      if (stuck)
        page.next = after;
      else if (last < newest)
        page.next = last;
      co_return page;
    };
  }
};

std::vector<std::uint64_t> ids_of(const std::vector<AuditEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(AuditPaging, ForwardWalkIsNewestFirstInPagesOfAtMostAThousandAndStopsAServerThatDoesNotMoveOn) {
  Runtime rt(RuntimeOptions{1, 1});
  IdLog log{2500};
  // The pages are asked for oldest first, yet the result is newest first: 2500 down to 11, as the
  // starting id 10 is left out.
  auto all = rt.block_on(page_audit_log(log.fetch(), {}, 10, std::nullopt));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 2490u);
  EXPECT_EQ(all->front().id, 2500u);
  EXPECT_EQ(all->back().id, 11u);
  for (const auto& q : log.asked) {
    EXPECT_TRUE(q.oldest_first);
    EXPECT_EQ(q.limit, 1000u);
  }

  // At the newest id: one question, for 1000, and nothing.
  IdLog at_end{5};
  auto none = rt.block_on(page_audit_log(at_end.fetch(), {}, 5, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(at_end.asked.size(), 1u);
  EXPECT_EQ(at_end.asked[0].limit, 1000u);

  IdLog stuck{50};
  stuck.stuck = true;
  auto failed = rt.block_on(page_audit_log(stuck.fetch(), {}, 7, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the control plane did not continue the audit log after entry 7");

  // Below a bound: never more asked than the ids left, nothing kept at or
  // past it even when the server sends it.
  IdLog careless{100};
  careless.extra = 5;
  // After 20 and below 31 leaves ten ids, so one question for 10 is enough. The server sends 21 to
  // 35, and 31 to 35 must be dropped.
  auto window = rt.block_on(page_audit_log(careless.fetch(), {}, 20, 31));
  ASSERT_TRUE(window);
  EXPECT_EQ(ids_of(*window), (std::vector<std::uint64_t>{30, 29, 28, 27, 26, 25, 24, 23, 22, 21}));
  ASSERT_EQ(careless.asked.size(), 1u);
  EXPECT_EQ(careless.asked[0].limit, 10u);
}

TEST(AuditPaging, BackwardWalkWidensSparseWindowsAndKeepsWholeBatches) {
  struct Case {
    std::uint64_t newest, before, wanted;
    std::vector<std::uint32_t> first_limits;  // of the first questions asked
    std::size_t size;
  };
  // A window is at least 100 ids and at most 1000. In the third case the first two, 901 to 1000
  // and 501 to 900, are empty; the next would again be wider but only 500 ids are left, and it
  // finds all 30.
  const std::vector<Case> cases{
      {1000, 1001, 10, {100}, 100},  // a window of 100 ids, kept whole
      {20000, 20001, 5000, {1000, 1000}, 5000},
      {30, 1001, 10, {100, 400, 500}, 30},  // sparse windows quadruple
      {10, 0, 10, {}, 0},                   // before 0 counts as 1: nothing to ask
      {10, 2, 10, {1}, 1},                  // before 2: id 1 only
  };
  Runtime rt(RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    IdLog log{c.newest};
    auto got = rt.block_on(page_audit_log_older(log.fetch(), {}, c.before, c.wanted));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), c.size) << c.before << "/" << c.wanted;
    // For a before of 0 the result is empty, so the subtraction here cannot wrap around.
    if (!got->empty()) EXPECT_EQ(got->front().id, std::min(c.newest, c.before - 1));
    EXPECT_TRUE(std::is_sorted(got->rbegin(), got->rend(), [](auto& a, auto& b) { return a.id < b.id; }));
    // Only the first questions are pinned; the walk for 5000 entries goes on after the two listed.
    ASSERT_GE(log.asked.size(), c.first_limits.size()) << c.before << "/" << c.wanted;
    for (std::size_t i = 0; i < c.first_limits.size(); ++i)
      EXPECT_EQ(log.asked[i].limit, c.first_limits[i]) << "question " << i << " of " << c.before << "/" << c.wanted;
  }
}

}  // namespace
}  // namespace quorvel::mesh::rules
