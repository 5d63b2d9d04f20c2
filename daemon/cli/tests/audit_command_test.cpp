// `quorveld audit` on logs that the daemon's own writer made: the record
// lines, and --verify on ten thousand records across a rotation, intact and
// with one changed byte.
#include <gtest/gtest.h>

#include <fstream>

#include "control/cli/tests/program.hpp"
#include "crypto/device_key.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace ev = proto::audit_event;
using quorvel::testing::Ran;

struct AuditedMachine {
  testing::TempDir dir;
  fs::path state = dir.path / "state";
  fs::path log = state / "audit.log";
  crypto::SecretKey key = *crypto::load_device_key(state);

  void write(std::size_t records, TestClock& clock, const proto::AuditEvent& event,
             std::optional<proto::EndpointId> peer = std::nullopt) {
    auto audit = check_audit_log(log, key, {&clock, audit_rotate_bytes, false});
    ASSERT_TRUE(audit) << audit.error().text();
    for (std::size_t i = 0; i < records; ++i) {
      append_audit_record(**audit, peer, event);
      clock.advance(std::chrono::milliseconds(1));
    }
  }
  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state.string()});
    return quorvel::testing::run(dir.path, std::move(args), {}, "quorveld");
  }
};

// Changes one byte of the path inside line `number` (from 1) of the file.
void change_byte(const fs::path& file, std::size_t number) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string line;
  std::streamoff at = 0;
  for (std::size_t n = 1; n < number; ++n) {
    std::getline(f, line);
    at += static_cast<std::streamoff>(line.size()) + 1;
  }
  std::getline(f, line);
  const auto in_path = static_cast<std::streamoff>(line.find("ppppp"));
  f.clear();
  f.seekp(at + in_path);
  f.put('q');
}

TEST(AuditCommand, RecordLinesShowSeqTimePeerAndWords) {
  AuditedMachine machine;
  TestClock clock(0);
  machine.write(1, clock, ev::RejectedMore{3, 2});
  machine.write(3, clock, ev::PortOpen{22, proto::outcome::Refused{"no rule\nallows it"}}, machine.key.public_key());
  const std::string peer = machine.run({"id"}).out.substr(0, 12);

  const Ran all = machine.run({"audit", "--tail", "0"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "     1  1970-01-01 00:00:00Z  -             3 more connection(s) rejected from 2 device(s) not allowed "
            "here\n"
            "     2  1970-01-01 00:00:00Z  " + peer + "  port 22 opened -> refused: no rule\\nallows it\n"
            "     3  1970-01-01 00:00:00Z  " + peer + "  port 22 opened -> refused: no rule\\nallows it\n"
            "     4  1970-01-01 00:00:00Z  " + peer + "  port 22 opened -> refused: no rule\\nallows it\n");
  EXPECT_EQ(machine.run({"audit", "--tail", "2"}).out.substr(0, 6), "     3");
  EXPECT_EQ(machine.run({"audit", "--tail", "9"}).out, all.out);

  std::ofstream(machine.log, std::ios::app) << "not a record\n";
  const std::string last = machine.run({"audit"}).out;
  EXPECT_NE(last.find("\n     ?  (unreadable line: not a record: "), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with(")\n")) << last;
}

TEST(AuditCommand, VerifyChecksTenThousandRecordsAcrossARotationAndNamesAChangedLine) {
  AuditedMachine machine;
  TestClock clock;
  // Lines of about 2 KiB: the ten thousand rotate once at 16 MiB.
  machine.write(10'000, clock, ev::Stat{"/srv/" + std::string(1800, 'p'), proto::outcome::Ok{}});
  ASSERT_TRUE(fs::exists(rotated_audit_log(machine.log)));
  EXPECT_LT(fs::file_size(rotated_audit_log(machine.log)), audit_rotate_bytes + 4096);

  const Ran intact = machine.run({"audit", "--verify"});
  ASSERT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, "10000 records, chain intact (" + machine.log.string() + ")\n");

  change_byte(machine.log, 500);
  const Ran changed = machine.run({"audit", "--verify"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "line 500: the record does not match its hash\n");
  EXPECT_EQ(changed.err, "Error: 1 of 10000 lines have problems\n");

  change_byte(rotated_audit_log(machine.log), 7);
  EXPECT_EQ(machine.run({"audit", "--verify"}).out,
            "audit.log.1 line 7: the record does not match its hash\nline 500: the record does not match its hash\n");
}

}  // namespace
}  // namespace quorvel::daemon
