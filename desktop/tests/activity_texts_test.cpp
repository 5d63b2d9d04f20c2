// The Activity page's words: a record's sentence, what the filters let
// through, the log check's wording of gaps, and the CSV export's fields and
// file bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/tests/temp_dir.hpp"
#include "desktop/activity/activity_export.hpp"
#include "desktop/activity/activity_sentence.hpp"
#include "desktop/activity/activity_view.hpp"

namespace quorvel::desktop {
namespace {

namespace ev = proto::audit_event;
namespace oc = proto::outcome;

ActivityRecord record_of(proto::AuditEvent event, std::optional<std::string> machine = "build-01") {
  ActivityRecord r;
  r.entry.id = 7;
  r.entry.source = std::move(machine);
  r.entry.chain_ok = true;
  r.entry.signed_.record.event = std::move(event);
  r.entry.signed_.record.time_ms = 1'741'064'828'089;
  r.entry.signed_.record.seq = 1;
  r.signature_valid = true;
  return r;
}

std::string line_of(const ActivitySentence& s) {
  std::string out = s.subject + " " + s.verb;
  if (!s.object.empty()) out += " " + s.object;
  return out + s.place + (s.detail.empty() ? "" : " | " + s.detail);
}

TEST(ActivityTexts, EachKindOfRecordReadsAsOneSentence) {
  struct Case {
    proto::AuditEvent event;
    std::string line;
    std::uint8_t icon;
  };
  const Case cases[] = {
      {ev::Exec{{"quorvel", "move", "/a", "/b"}, {}, oc::Ok{"moved (12 bytes)"}}, "Ann moved /a to /b on build-01 | 12 B",
       35},
      {ev::Exec{{"quorvel", "move", "/a"}, {}, oc::Ok{"exit 0"}}, "Ann ran quorvel move /a on build-01 | exit 0", 34},
      {ev::Exec{{"make"}, {}, oc::Failed{"could not start: No such file or directory (os error 2)"}},
       "Ann ran make on build-01 | Failed: No such file or directory", 34},
      {ev::Exec{{"rm", "x"}, {}, oc::Refused{"no"}}, "Ann tried to run rm x on build-01 | Failed: no", 34},
      {ev::List{"", oc::Ok{"12 entries"}}, "Ann listed the home folder on build-01 | 12 items", 4},
      {ev::Download{"/f", 0, oc::Ok{"sent (1500000 bytes)"}}, "Ann downloaded /f from build-01 | 1.5 MB", 14},
      {ev::Download{"/f", 0, oc::Ok{"sent (12x bytes)"}}, "Ann downloaded /f from build-01", 14},
      {ev::PortOpen{22, oc::Ok{}}, "Ann opened port 22 (SSH) on build-01", 39},
      {ev::PortClose{8080, 1, 600, 500, "closed"}, "Ann closed port 8080 on build-01 | 1 connection, 1.1 KB", 39},
      {ev::PortClose{8080, 1, 600, 500, "revoked"},
       "Ann lost port 8080 on build-01 | Access was taken away \u00b7 1 connection, 1.1 KB", 39},
      {ev::Revoked{0}, "Ann lost access to build-01", 37},
      {ev::Revoked{1}, "Ann lost access to build-01 | 1 shell stopped", 37},
      {ev::Denied{proto::Permission::Shell, "shell resume 7"},
       "Ann was not allowed to go back to a shell on build-01 | Needs \u201copen shells\u201d", 37},
      {ev::Denied{proto::Permission::Screen, "screen"},
       "Ann was not allowed to use the screen on build-01 | Needs \u201cuse the screen\u201d", 37},
      {ev::ShellStart{"s", "/bin/bash", oc::Ok{}}, "Ann opened a shell on build-01 | bash", 1},
      {ev::ShellEnd{"s", "expired"}, "Ann lost a shell on build-01 | Disconnected for too long", 1},
      {ev::Control{"tags of laptop: +work -old"},
       "Ann added the tag work to laptop and removed the tag old from laptop", 0},
      {ev::Control{"added rule #4: * -> tag:servers: exec,shell"},
       "Ann added rule 4: Everyone can run commands and open shells on machines tagged servers", 7},
      {ev::Control{"added rule #5: * -> nas: ports 80,443"}, "Ann added rule 5: Everyone can open the ports 80 and 443 of nas",
       7},
  };
  for (const auto& c : cases) {
    const auto r = record_of(c.event);
    const auto s = activity_sentence(r, {}, "Ann");
    EXPECT_EQ(line_of(s), c.line);
    EXPECT_EQ(s.icon, c.icon) << c.line;
  }
  // Colours that carry meaning: a failed exit is amber, a clean one grey.
  EXPECT_EQ(activity_sentence(record_of(ev::Exec{{"ls"}, {}, oc::Ok{"exit 2"}}), {}, "A").detail_colour, colour::warning);
  EXPECT_EQ(activity_sentence(record_of(ev::Exec{{"ls"}, {}, oc::Ok{"exit 0"}}), {}, "A").detail_colour, colour::muted);

  // The control plane's own records name their subject from the change.
  auto network = record_of(ev::Control{"network name changed to home"}, std::nullopt);
  auto s = activity_sentence(network, {}, record_actor({}, network));
  EXPECT_EQ(line_of(s), "Network name changed to home");
  EXPECT_EQ(s.icon, 9);
  network.device = "laptop";
  EXPECT_EQ(activity_sentence(network, {}, "laptop").verb, "\u00b7 network name changed to home");
  auto refused = record_of(ev::Control{"refused laptop"}, std::nullopt);
  EXPECT_EQ(activity_sentence(refused, {}, "x").subject, "The control plane");
}

TEST(ActivityTexts, TheFiltersAndTheVerdictOfARecord) {
  const std::uint64_t now = 1'741'064'828'089 + 3'600'000;
  auto r = record_of(ev::Stat{"/etc", oc::Ok{}});
  r.person = "ann@example.com";
  r.search = "stat /etc";
  const People people = {{"ann@example.com", "  Ann Lee "}};
  struct Case {
    std::function<void(ActivityFilter&)> set;
    bool shown;
  };
  const Case cases[] = {
      {[](ActivityFilter&) {}, true},
      {[](ActivityFilter& f) { f.place = ActivityFilter::NetworkChanges{}; }, false},
      {[](ActivityFilter& f) { f.place = ActivityFilter::Machine{"build-01"}; }, true},
      {[](ActivityFilter& f) { f.by = ActivityFilter::Person{"bob@example.com"}; }, false},
      {[](ActivityFilter& f) { f.kind = 4; }, true},
      {[](ActivityFilter& f) { f.kind = 1; }, false},
      {[](ActivityFilter& f) { f.kind = kind_failed_checks; }, false},
      {[](ActivityFilter& f) { f.search = "   "; }, true},
      {[](ActivityFilter& f) { f.search = " LEE "; }, true},
      {[](ActivityFilter& f) { f.search = "passwd"; }, false},
      // Exactly at the window's edge still matches.
      {[](ActivityFilter& f) { f.time_window = 3600; }, true},
      {[](ActivityFilter& f) { f.time_window = 3599; }, false},
      {[&](ActivityFilter& f) { f.cleared = r.time_ms() + 1; }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ActivityFilter f;
    cases[i].set(f);
    EXPECT_EQ(record_matches(f, r, people, {}, now), cases[i].shown) << "case " << i;
  }
  EXPECT_EQ(record_actor(people, r), "Ann Lee");

  // A bad signature outranks what the check found; the check outranks the chain.
  Problems problems{{7, "records 5..9 are missing"}};
  r.entry.chain_ok = false;
  EXPECT_EQ(record_problem(problems, r)->text, "Failed the check: records 5..9 are missing.");
  r.signature_valid = false;
  EXPECT_TRUE(record_problem(problems, r)->signature);
  EXPECT_EQ(missing_records_text("records 5..9 are missing"), "records 5 to 9 are missing");
  EXPECT_EQ(missing_records_text("records 7..7 are missing"), "record 7 is missing");
  EXPECT_EQ(missing_records_text(""), "");
}

TEST(ActivityTexts, TheCsvFileQuotesFieldsAndEndsEveryLineWithCrLf) {
  EXPECT_EQ(csv_field("=1+1"), "\"'=1+1\"");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("-x \"y\""), "\"'-x \"\"y\"\"\"");
  EXPECT_EQ(csv_field("plain"), "plain");

  auto control = record_of(ev::Control{"made ann@example.com admin"}, std::nullopt);
  const auto row = activity_csv_row(control, {}, {{7, "does not chain"}});
  EXPECT_TRUE(row.starts_with("2025-03-04T05:07:08.089Z,,,,control,network,")) << row;
  EXPECT_NE(row.find(",true,false,0000000000000000,1,,"), std::string::npos) << row;

  testing::TempDir dir;
  const auto path = dir.path() / "out.csv";
  ASSERT_TRUE(export_activity_csv(path, {}, {}, {}).has_value());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + std::string(activity_csv_header) + "\r\n");
  const auto failed = export_activity_csv(dir.path() / "no-such" / "x.csv", {}, {}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("creating " + (dir.path() / "no-such" / "x.csv").string() + ": "));
}

}  // namespace
}  // namespace quorvel::desktop
