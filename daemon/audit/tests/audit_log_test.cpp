// The audit log on a real file: opening and continuing a log, checkpoints,
// rotation, the bounds on texts, verification of tampered files and shipping.
#include "daemon/audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/private_file.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "daemon/audit/audit_line.hpp"
#include "daemon/audit/audit_ship.hpp"
#include "daemon/audit/audit_verify.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace ev = proto::audit_event;
using testing::TempDir;

// A key fixed by `n`: equal numbers give equal keys, so a test can stand for the same machine
// twice or, with another number, for a foreign one.
crypto::SecretKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::SecretKey::from_seed(seed);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

// For lines expected to be good: a failed EXPECT does not stop the function, and the parse result
// is dereferenced right after it.
proto::SignedRecord record_of(const std::string& line) {
  auto parsed = read_audit_line_json(line);
  EXPECT_TRUE(parsed) << parsed.error().text();
  auto record = parse_audit_line(*parsed);
  EXPECT_TRUE(record) << record.error();
  return *record;
}

// A log in a temporary directory with a hand-driven clock. The member order matters: `options`
// points at `clock` and `path` is built from `dir`, so both come after what they use, and `audit`,
// declared last, is destroyed first, while clock and directory still exist.
struct Log {
  TempDir dir;
  crypto::SecretKey key = key_of(1);
  TestClock clock;
  AuditLogOptions options{&clock, audit_rotate_bytes, false};
  fs::path path = dir.path / "audit.log";
  std::shared_ptr<AuditLog> audit;

  Log() { reopen(); }
  void reopen() {
    // The handle goes before the file is opened again, as at a restart, so the new log knows just
    // what it finds on the disk. Changed `options` or `key` take effect here, because a log keeps
    // its own copies.
    audit.reset();
    auto opened = check_audit_log(path, key, options);
    ASSERT_TRUE(opened) << opened.error().text();
    audit = *opened;
  }
  void append(std::size_t n, proto::AuditEvent event = ev::PortOpen{22, proto::outcome::Ok{}}) {
    for (std::size_t i = 0; i < n; ++i) {
      append_audit_record(*audit, key.public_key(), event);
      // The clock ends 10 ms after the newest record; the checkpoint test counts on that.
      clock.advance(std::chrono::milliseconds(10));
    }
  }
  std::vector<AuditProblem> problems() {
    auto report = verify_audit_log(path, key);
    EXPECT_TRUE(report) << report.error().text();
    return report->problems;
  }
};

TEST(AuditLog, AFirstRecordStartsALogThatRestartsContinue) {
  Log log;
  EXPECT_EQ(log.audit->latest().get(), 0u);
  log.append(1);
  EXPECT_EQ(log.audit->latest().get(), 1u);
  const auto first = record_of(lines_of(log.path).at(0));
  EXPECT_LT(first.record.log, std::uint64_t{1} << 63);
  EXPECT_EQ(first.record.seq, 1u);
  EXPECT_EQ(first.record.prev, proto::Bytes32{});
  EXPECT_EQ(first.sig.size(), 64u);
  EXPECT_NE(lines_of(log.path)[0].find(R"("peer":")" + crypto::to_hex(log.key.public_key()) + "\""), std::string::npos);

  log.reopen();
  EXPECT_EQ(log.audit->latest().get(), 1u);
  append_audit_record(*log.audit, std::nullopt, ev::RejectedMore{3, 2});
  const auto second = record_of(lines_of(log.path).at(1));
  EXPECT_EQ(second.record.log, first.record.log);
  EXPECT_EQ(second.record.seq, 2u);
  // The chain goes through the hash of the record itself, so it survives the reopening, where the
  // log knows the record from its line alone.
  EXPECT_EQ(second.record.prev, mesh::rules::audit_record_hash(first.record));
  EXPECT_NE(lines_of(log.path)[1].find(R"("peer":null)"), std::string::npos);
  EXPECT_EQ(fs::status(log.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(log.problems().empty());
}

TEST(AuditLog, BadLinesAtTheEndAreSkippedAndTheChainGoesOnFromTheLastGoodOne) {
  Log log;
  log.append(3);
  auto lines = lines_of(log.path);
  lines[2] += "\r";  // a carriage return is only a blank after the object
  std::string bad_hash = lines[2];
  // Both texts are nine bytes long and the line stays valid JSON, so it fails by its hash alone.
  bad_hash.replace(bad_hash.find(R"("port":22)"), 9, R"("port":23)");
  lines.push_back("not json at all");
  lines.push_back(bad_hash);
  lines.push_back("{\"log\":\"\xff\"}");
  write_lines(log.path, lines);

  log.reopen();
  log.append(1);
  const auto all = lines_of(log.path);
  ASSERT_EQ(all.size(), 7u);
  const auto last = record_of(all[6]);
  EXPECT_EQ(last.record.seq, 4u);
  EXPECT_EQ(last.record.prev, mesh::rules::audit_record_hash(record_of(all[2]).record));

  const auto problems = log.problems();
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].line, 4u);
  EXPECT_TRUE(problems[0].message.starts_with("not a record: ")) << problems[0].message;
  EXPECT_EQ(problems[1].line, 5u);
  EXPECT_EQ(problems[1].message, "the record does not match its hash");
  EXPECT_EQ(problems[2].line, 6u);
  EXPECT_TRUE(problems[2].message.starts_with("not a record: ")) << problems[2].message;
}

TEST(AuditLog, PostQuantumCheckpointsComeAtMostOnceAMinute) {
  Log log;
  const auto sig_sizes = [&] {
    std::vector<std::size_t> out;
    for (const auto& line : lines_of(log.path)) out.push_back(record_of(line).sig.size());
    return out;
  };
  log.append(1);
  log.audit->set_post_quantum(true);
  log.append(2);  // the first one after the switch is a checkpoint
  // With the first record at time 0, the checkpoint is at 10, the next record at 20 and the clock
  // at 30; 59,970 more make it 60,000.
  log.clock.advance(std::chrono::milliseconds(59'970));
  log.append(1);  // 59,990 ms after it
  log.append(1);  // 60,000 ms after it
  const std::uint64_t last_checkpoint = log.clock.now_ms() - 10;
  // Now minus the checkpoint would wrap in unsigned numbers and look like a very long wait; the
  // sixth record must still have a plain 64-byte signature.
  log.clock.set_now_ms(last_checkpoint - 5'000);  // the wall clock goes back
  log.append(1);
  log.clock.set_now_ms(last_checkpoint + 60'000);
  log.audit->set_post_quantum(false);
  log.append(1);  // once a log has a checkpoint, they go on every minute
  EXPECT_EQ(sig_sizes(), (std::vector<std::size_t>{64, 5325, 64, 64, 5325, 64, 5325}));
  EXPECT_TRUE(log.problems().empty());

  // A restart remembers the newest checkpoint of its log.
  log.reopen();
  // The newest checkpoint was 10 ms old at the restart, so this record comes 30,010 ms after it
  // and the next one 60,020 ms after it.
  log.clock.advance(std::chrono::milliseconds(30'000));
  log.append(1);
  EXPECT_EQ(sig_sizes().back(), 64u);
  log.clock.advance(std::chrono::milliseconds(30'000));
  log.append(1);
  EXPECT_EQ(sig_sizes().back(), 5325u);

  // Another machine's key does not carry this machine's post-quantum key.
  const auto checkpoint = record_of(lines_of(log.path).back());
  EXPECT_TRUE(verify_audit_signature(log.key, checkpoint));
  proto::SignedRecord foreign = checkpoint;
  // Signs the same record wholly with key 2, then puts this machine's ed25519 signature over the
  // first 64 bytes. What is left foreign is the ML-DSA part, so the refusal rests on that.
  foreign.sig = mesh::rules::sign_audit_record(checkpoint.record, key_of(2), true);
  std::copy(checkpoint.sig.begin(), checkpoint.sig.begin() + 64, foreign.sig.begin());
  EXPECT_FALSE(verify_audit_signature(log.key, foreign));
}

TEST(AuditLog, RotatesBeforeAWriteAtTheLimitAndTheChainRunsAcross) {
  Log log;
  log.append(1);
  const auto one_line = fs::file_size(log.path);
  log.options.rotate_bytes = one_line * 3;  // reached after exactly three lines
  log.reopen();
  log.append(2);
  // The third write found two lines and stayed; the fourth finds three, which is the limit, and
  // rotates first.
  EXPECT_EQ(fs::file_size(log.path), one_line * 3);
  EXPECT_FALSE(fs::exists(rotated_audit_log(log.path)));
  log.append(1);
  ASSERT_TRUE(fs::exists(rotated_audit_log(log.path)));
  const auto old_lines = lines_of(rotated_audit_log(log.path));
  const auto new_lines = lines_of(log.path);
  ASSERT_EQ(old_lines.size(), 3u);
  ASSERT_EQ(new_lines.size(), 1u);
  const auto last_old = record_of(old_lines.back());
  const auto first_new = record_of(new_lines.front());
  EXPECT_EQ(first_new.record.seq, 4u);
  EXPECT_EQ(first_new.record.prev, mesh::rules::audit_record_hash(last_old.record));
  EXPECT_TRUE(log.problems().empty());

  // A second rotation replaces the older file; its first record then follows
  // records that are gone by design.
  log.append(3);
  // Records 4, 5 and 6 fill the new file and 7 rotates it, so the older file now starts at 4 and
  // records 1 to 3 are in neither.
  EXPECT_EQ(record_of(lines_of(rotated_audit_log(log.path)).front()).record.seq, 4u);
  EXPECT_TRUE(log.problems().empty());

  fs::remove(rotated_audit_log(log.path));
  const auto problems = log.problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], (AuditProblem{log.path, 1, "the log does not start at its first record"}));
}

TEST(AuditLog, TamperedFilesAreReportedAtTheLineThatChanged) {
  Log log;
  log.append(10);
  const auto clean = lines_of(log.path);
  // A forged line: port 80 in place of 22 under a hash that matches again, so that the signature
  // has to catch it. With `sig` empty the record is signed anew with `key`; a given one is kept as
  // it is.
  const auto resigned = [&](std::size_t index, const crypto::SecretKey& key, std::vector<std::uint8_t> sig = {}) {
    auto record = record_of(clean[index]);
    std::get<ev::PortOpen>(record.record.event).port = 80;
    record.sig = sig.empty() ? mesh::rules::sign_audit_record(record.record, key, false) : sig;
    return audit_line_text(record);
  };
  std::string flipped = clean[3];
  // Where the middle byte falls, in a name, a number or hex digits, is left open, so the row below
  // leaves its message empty.
  flipped[flipped.size() / 2] ^= 0x01;

  // Same key, another random log id: its signatures pass, so the change of log is what gets
  // reported.
  Log other;
  other.key = log.key;
  other.reopen();
  other.append(2);

  const struct {
    std::string what;
    std::vector<std::string> lines;
    std::vector<std::pair<std::size_t, std::string>> problems;
  } cases[] = {
      {"untouched", clean, {}},
      {"a line removed",
       [&] {
         auto l = clean;
         l.erase(l.begin() + 6);
         return l;
       }(),
       {{7, "records 7..7 are missing"}}},
      {"two lines swapped",
       [&] {
         auto l = clean;
         // The seqs run 4, 6, 5, 7: 6 skips 5, 5 after 6 prints the backward range 7..4, and 7
         // after 5 skips 6.
         std::swap(l[4], l[5]);
         return l;
       }(),
       {{5, "records 5..5 are missing"}, {6, "records 7..4 are missing"}, {7, "records 6..6 are missing"}}},
      {"an event edited, its hash kept",
       [&] {
         auto l = clean;
         l[4].replace(l[4].find(R"("port":22)"), 9, R"("port":80)");
         return l;
       }(),
       {{5, "the record does not match its hash"}}},
      {"one byte changed", [&] { auto l = clean; l[3] = flipped; return l; }(), {{4, ""}}},
      {"re-signed by another key",
       [&] {
         auto l = clean;
         l[4] = resigned(4, key_of(9));
         return l;
       }(),
       {{5, "the signature does not verify (not written with this machine's key)"}}},
      {"hash recomputed, old signature",
       [&] {
         auto l = clean;
         l[4] = resigned(4, log.key, record_of(clean[4]).sig);
         return l;
       }(),
       {{5, "the signature does not verify (not written with this machine's key)"}}},
      {"signature emptied",
       [&] {
         auto l = clean;
         const auto at = l[2].find(R"("sig":")") + 7;
         // 64 signature bytes are 128 hex digits; the 7 steps over the name, colon and opening
         // quote. The hash still matches, as it does not cover the signature.
         l[2].replace(at, 128, "");
         return l;
       }(),
       {{3, "the record is not signed"}}},
      {"another log follows",
       [&] {
         auto l = clean;
         for (const auto& line : lines_of(other.path)) l.push_back(line);
         return l;
       }(),
       {{11, "a new log starts here (the previous one ended)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_lines(log.path, c.lines);
    const auto problems = log.problems();
    ASSERT_EQ(problems.size(), c.problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].line, c.problems[i].first);
      if (!c.problems[i].second.empty()) {
        EXPECT_EQ(problems[i].message, c.problems[i].second);
      }
    }
  }
}

TEST(AuditLog, LongTextsAreCutBeforeTheyAreHashed) {
  const std::string path(5000, 'p');
  const std::string cut = cut_audit_text(path, 4096);
  EXPECT_EQ(cut, std::string(4096, 'p') + " [cut; 5000 bytes, blake3 " +
                     crypto::to_hex(crypto::blake3({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()})) +
                     "]");
  // A character is never split: "é" is two bytes and would straddle the limit.
  const std::string accents = "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The 4th byte is the first half of the second é, so 3 bytes are kept; the note counts the full
  // 11 (1 + 5 * 2).
  EXPECT_TRUE(cut_audit_text(accents, 4).starts_with("a\xc3\xa9 [cut; 11 bytes"));
  EXPECT_EQ(cut_audit_text("short", 4096), "short");

  const std::string long_arg(10'000, 'x');
  auto bounded = bounded_audit_event(ev::Exec{{long_arg, long_arg, "twenty bytes long..."}, std::nullopt, {}});
  auto argv = std::get<ev::Exec>(bounded).argv;
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], cut_audit_text(long_arg, 8192));
  EXPECT_EQ(argv[2], "twenty bytes long...");

  bounded = bounded_audit_event(ev::Exec{{long_arg, long_arg, long_arg, "s"}, std::nullopt, {}});
  argv = std::get<ev::Exec>(bounded).argv;
  // The third long argument no longer fits and folds together with what follows it, even the
  // one-byte "s".
  ASSERT_EQ(argv.size(), 3u);
  crypto::Blake3Hasher hasher;
  for (const std::string& word : {long_arg, std::string("s")}) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = word.size();
    // The length goes in front of each word as 8 bytes, low byte first (10,000 is 10 27 and six
    // zeros), so that moving a boundary, "ab" "c" to "a" "bc", changes the hash. The words are
    // hashed uncut.
    for (auto& b : length) b = static_cast<std::uint8_t>(n), n >>= 8;
    hasher.update(length);
    hasher.update({reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
  }
  EXPECT_EQ(argv[2], "[2 more arguments, blake3 " + crypto::to_hex(hasher.finish()) + "]");

  // Only the texts that the record format bounds are cut; invalid UTF-8 is
  // made valid everywhere so that the line's JSON holds the hashed text.
  bounded = bounded_audit_event(ev::ShellEnd{"s", std::string(5000, 'r') + "\xff"});
  EXPECT_EQ(std::get<ev::ShellEnd>(bounded).reason, std::string(5000, 'r') + "\xef\xbf\xbd");
  bounded = bounded_audit_event(ev::ScreenEnd{"s", std::string(5000, 'r')});
  EXPECT_TRUE(std::get<ev::ScreenEnd>(bounded).reason.ends_with("]"));

  Log log;
  log.append(1, ev::Stat{path + "\xff", proto::outcome::Ok{}});
  const auto stored = record_of(lines_of(log.path).at(0));
  // The stray byte is repaired before the cut, so it counts as the 3 bytes of its replacement:
  // 5000 + 3.
  EXPECT_TRUE(std::get<ev::Stat>(stored.record.event).path.starts_with(std::string(4096, 'p') + " [cut; 5003 bytes"));
  EXPECT_TRUE(log.problems().empty());
}

TEST(AuditLog, RecentKeepsTheNewestWithinItsBounds) {
  RecentAuditRecords recent;
  for (std::uint64_t seq = 1; seq <= 5000; ++seq) {
    proto::SignedRecord r;
    r.record.seq = seq;
    push_recent(recent, r, 100);
  }
  // 4096 lines of 100 bytes are well below 4 MiB, so the count decides: 5000 - 4096 = 904 records
  // went, and 905 is the oldest.
  EXPECT_EQ(recent.records.size(), 4096u);
  EXPECT_EQ(recent.records.front().first.record.seq, 905u);
  push_recent(recent, {}, audit_recent_bytes * 2);
  EXPECT_EQ(recent.records.size(), 1u);  // the newest stays, even alone above the limit
}

TEST(AuditShipping, BatchesFollowTheCursorFromMemoryOrFromTheFiles) {
  Log log;
  log.append(150);
  const std::uint64_t id = log.audit->with_state([](const AuditLog::State& s) { return s.log; });
  const auto seqs = [](const std::vector<proto::SignedRecord>& batch) {
    std::vector<std::uint64_t> out;
    for (const auto& r : batch) out.push_back(r.record.seq);
    return out;
  };

  auto batch = ship_audit_records(*log.audit, audit_cursor_from({id, 101, false}), 256, audit_batch_bytes);
  ASSERT_EQ(batch.size(), 50u);
  EXPECT_EQ(batch.front().record.seq, 101u);
  EXPECT_EQ(audit_cursor_after(batch), (AuditCursor{id, 150}));
  EXPECT_TRUE(ship_audit_records(*log.audit, {id, 150}, 256, audit_batch_bytes).empty());
  // Another log at the control server: everything this machine still has.
  EXPECT_EQ(ship_audit_records(*log.audit, {id + 1, 140}, 256, audit_batch_bytes).front().record.seq, 1u);
  // The first record goes whatever the byte budget; then the budget holds.
  EXPECT_EQ(seqs(ship_audit_records(*log.audit, {id, 0}, 256, 1)), (std::vector<std::uint64_t>{1}));

  // Too long to ship: skipped, the batch goes on.
  append_audit_record(*log.audit, std::nullopt, ev::Control{std::string(300'000, 'c')});
  log.append(1);
  EXPECT_EQ(seqs(ship_audit_records(*log.audit, {id, 150}, 256, audit_batch_bytes)),
            (std::vector<std::uint64_t>{152}));

  // 5000 behind: more than memory holds, so the files are read, the rotated
  // one first.
  log.options.rotate_bytes = 600'000;
  log.reopen();
  // Record 5000 is the newest; with 4096 at most in memory, the oldest there is 905 or later,
  // above the 1 wanted.
  log.append(5000 - 152);
  ASSERT_TRUE(fs::exists(rotated_audit_log(log.path)));
  batch = ship_audit_records(*log.audit, {id, 0}, 256, audit_batch_bytes);
  ASSERT_EQ(batch.size(), 256u);
  // The expected start is read from the rotated file, since earlier rotations may have replaced
  // the first records.
  EXPECT_EQ(batch.front().record.seq, record_of(lines_of(rotated_audit_log(log.path)).front()).record.seq);
  EXPECT_EQ(batch.back().record.seq, batch.front().record.seq + 255);
}

}  // namespace
}  // namespace quorvel::daemon
