// The Activity page's words: a record's sentence, what the filters let
// through, the log check's wording of gaps, and the CSV export's fields and
// file bytes.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include "base/tests/temp_dir.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/audit_sentences.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/activity/activity_export.hpp"
#include "desktop/activity/activity_sentence.hpp"
#include "desktop/activity/rule_describers.hpp"
#include "desktop/activity/activity_view.hpp"
#include "desktop/tests/env_for.hpp"

namespace quorvel::desktop {
namespace {

namespace ev = proto::audit_event;
namespace oc = proto::outcome;

// Builds a finished record by hand, without going through build_activity_record, so the parsed
// fields (person, device, search, local) stay unset unless a test fills them in. Signature and
// chain start out good, which lets a test break exactly one thing. Passing std::nullopt as the
// machine gives a record with no source, the form the control plane's own records have here.
ActivityRecord record_of(proto::AuditEvent event, std::optional<std::string> machine = "build-01") {
  ActivityRecord r;
  // The Problems maps in the tests below are keyed by this id, so a problem listed under 7 belongs
  // to the record made here.
  r.entry.id = 7;
  r.entry.source = std::move(machine);
  r.entry.chain_ok = true;
  r.entry.signed_.record.event = std::move(event);
  // Milliseconds since 1970: this is 2025-03-04T05:07:08.089Z, the time the CSV test expects at
  // the start of its row. The filter test counts its window from the same number, so a change here
  // has to be carried to both.
  r.entry.signed_.record.time_ms = 1'741'064'828'089;
  r.entry.signed_.record.seq = 1;
  r.signature_valid = true;
  return r;
}

// Flattens a sentence into one comparable string. The place is appended with no blank of its own,
// so it has to bring its leading one (" on build-01"), and an empty place leaves no trace. The
// detail comes after " | ", which keeps it apart from the sentence proper.
std::string line_of(const ActivitySentence& s) {
  std::string out = s.subject + " " + s.verb;
  if (!s.object.empty()) out += " " + s.object;
  return out + s.place + (s.detail.empty() ? "" : " | " + s.detail);
}

TEST(ActivityTexts, EachKindOfRecordReadsAsOneSentence) {
  struct Case {
    proto::AuditEvent event;
    // The whole sentence in line_of's form, so a wrong split between subject, verb and object goes
    // unnoticed as long as the joined words agree.
    std::string line;
    std::uint8_t icon;
  };
  // Several rows pin a fallback. A move with only one path is said as a plain command, the "(os
  // error 2)" tail of a failure is dropped, and a byte count that is not a number ("12x") gives no
  // detail at all. Sizes count in thousands: 1500000 bytes read as 1.5 MB, and a closed port adds
  // both directions, 600 + 500 = 1100 bytes, giving 1.1 KB.
  const Case cases[] = {
      {ev::Exec{{"quorvel", "move", "/a", "/b"}, {}, oc::Ok{"moved (12 bytes)"}},
       "Ann moved /a to /b on build-01 | 12 B", 35},
      {ev::Exec{{"quorvel", "move", "/a"}, {}, oc::Ok{"exit 0"}}, "Ann ran quorvel move /a on build-01 | exit 0", 34},
      {ev::Exec{{"make"}, {}, oc::Failed{"could not start: No such file or directory (os error 2)"}},
       "Ann ran make on build-01 | Failed: No such file or directory", 34},
      {ev::Exec{{"rm", "x"}, {}, oc::Refused{"no"}}, "Ann tried to run rm x on build-01 | Failed: no", 34},
      // What an app asks a machine by itself, which the machine records in
      // a command's words: nobody ran a command.
      {ev::Exec{{"quorvel", "info"}, {}, oc::Ok{}}, "Ann asked build-01 about itself", 27},
      {ev::Exec{{"quorvel", "awake"}, {}, oc::Ok{}}, "Ann asked whether build-01 stays awake", 27},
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
      {ev::Control{"added rule #5: * -> nas: ports 80,443"},
       "Ann added rule 5: Everyone can open the ports 80 and 443 of nas", 7},
      // A network behind machines, or one address there, is the rule's target.
      {ev::Control{"added rule #6: role:admin -> 192.168.1.0/24: ports all"},
       "Ann added rule 6: Admins can use all ports of 192.168.1.0/24", 7},
      {ev::Control{"removed rule #7: tag:ops -> fd00::7: ports 22"},
       "Ann removed rule 7: Devices tagged ops can use the port 22 of fd00::7", 7},
      // Permissions there, or a damaged network, are no rule change: the
      // action is said as it stands.
      {ev::Control{"added rule #8: * -> 10.0.0.0/8: exec"}, "Ann added rule #8: * -> 10.0.0.0/8: exec", 7},
      {ev::Control{"added rule #9: * -> 10.0.0: ports 22"}, "Ann added rule #9: * -> 10.0.0: ports 22", 7},
  };
  for (const auto& c : cases) {
    const auto r = record_of(c.event);
    // The actor's name is handed in ready made, so these rows test the wording alone; how a name
    // is found is record_actor's part.
    const auto s = activity_sentence(r, {}, "Ann");
    EXPECT_EQ(line_of(s), c.line);
    // The sentence is streamed as well because a bare icon number would not tell which row failed.
    EXPECT_EQ(s.icon, c.icon) << c.line;
  }
  // Colours that carry meaning: a failed exit is amber, a clean one grey.
  EXPECT_EQ(activity_sentence(record_of(ev::Exec{{"ls"}, {}, oc::Ok{"exit 2"}}), {}, "A").detail_colour,
            colour::warning);
  EXPECT_EQ(activity_sentence(record_of(ev::Exec{{"ls"}, {}, oc::Ok{"exit 0"}}), {}, "A").detail_colour, colour::muted);

  // The control plane's own records name their subject from the change.
  auto network = record_of(ev::Control{"network name changed to home"}, std::nullopt);
  auto s = activity_sentence(network, {}, record_actor({}, network));
  // Without a source there is no " on ..." at the end, and the sentence starts with the thing that
  // changed instead of a person.
  EXPECT_EQ(line_of(s), "Network name changed to home");
  EXPECT_EQ(s.icon, 9);
  // Once a device is known it becomes the subject, so the change moves into the verb behind a
  // middle dot and loses its capital letter.
  network.device = "laptop";
  EXPECT_EQ(activity_sentence(network, {}, "laptop").verb, "\u00b7 network name changed to home");
  auto refused = record_of(ev::Control{"refused laptop"}, std::nullopt);
  // The actor passed in is "x", yet it does not appear: a refusal with no device on the record is
  // credited to the control plane itself.
  EXPECT_EQ(activity_sentence(refused, {}, "x").subject, "The control plane");
}

// The signed rules name a person by number: a rule's removal reads in the
// same words as its adding did, the number taken back to the person.
TEST(ActivityTexts, ARuleOfThePeopleTheSignedRulesNumberReadsWithThePersonsName) {
  const People people = {{"bob@example.com", "Bob Builder"}};
  // Ties the number 1 to the address that people also uses as its key. Number 9 has no entry, so a
  // rule naming user:#9 keeps "#9" in its sentence instead of failing or losing its subject.
  const std::vector<mesh::rules::Entry> directory = {{1, "bob@example.com", "Bob Builder", 0}};
  // The first two rows are the same rule, recorded by address when added and by number when
  // removed; both must end in the same words.
  const std::pair<const char*, const char*> cases[] = {
      {"added rule #3: user:bob@example.com -> vm-3: shell", "Ann added rule 3: Bob Builder can open shells on vm-3"},
      {"removed rule #3: user:#1 -> vm-3: shell", "Ann removed rule 3: Bob Builder can open shells on vm-3"},
      {"removed rule #4: user:#9 -> vm-3: shell", "Ann removed rule 4: #9 can open shells on vm-3"},
  };
  for (const auto& [action, line] : cases)
    EXPECT_EQ(line_of(activity_sentence(record_of(ev::Control{action}), people, "Ann", directory)), line) << action;
}

// The grants of a recorded rule are read as the rule editor and the website
// read a permission list: "*", any case and blank pieces are understood, and
// a word that names no permission leaves the action said as it stands.
TEST(ActivityTexts, ARuleChangesGrantsReadAsEveryPermissionListIsRead) {
  // Each grant list with the rule sentence it should give; nullptr means the list is not
  // understood. "all" and "none" count only when they stand alone, so "exec,all" is rejected
  // although both words are known. In "exec,,read,exec" the blank piece is skipped and the
  // repeated word is said once.
  const std::pair<const char*, const char*> cases[] = {
      {"*", "Everyone can run commands and use shells, files, the screen, serial and USB devices on nas"},
      {"ALL", "Everyone can run commands and use shells, files, the screen, serial and USB devices on nas"},
      {" none ", "Everyone can do nothing on nas"},
      {"", "Everyone can do nothing on nas"},
      {"Exec, SHELL", "Everyone can run commands and open shells on nas"},
      {"exec,,read,exec", "Everyone can run commands and read files on nas"},
      {"exec,all", nullptr},
      {"none,exec", nullptr},
      {"sudo", nullptr},
  };
  for (const auto& [grants, said] : cases) {
    const std::string action = std::string("added rule #4: * -> nas: ") + grants;
    // The two outcomes differ in the number sign too: an understood rule reads "added rule 4:
    // ...", while for "sudo" the recorded text comes back untouched as "Ann added rule #4: * ->
    // nas: sudo".
    const std::string expected = said ? std::string("Ann added rule 4: ") + said : "Ann " + action;
    EXPECT_EQ(line_of(activity_sentence(record_of(ev::Control{action}), {}, "Ann")), expected) << grants;
  }
}

// The words of an access rule, shared by the activity list, the access page
// and the effective-access grid: every page must say a rule the same way.
TEST(ActivityTexts, RuleDescribersSayEachSideOfARule) {
  namespace sel = proto::selector;
  using P = proto::Permissions;
  // Names with stray blanks: the first must be trimmed before use, the second is nothing but
  // blanks and must count as no name.
  const People people = {{"ann@example.com", " Ann Lee "}, {"bob@example.com", "  "}};
  const auto net = [](const char* text) { return *proto::Subnet::parse(text); };
  // Pairs of what a describer returned and what it should return. A role or a person can be the
  // source of a rule but matches no machine as its target, hence "no machines". A range whose ends
  // are equal is said as one port, 1-65535 as "all ports", and a list joins its last item with
  // "and".
  const std::pair<std::string, std::string> cases[] = {
      {describe_rule_sources(sel::Any{}, people), "Everyone"},
      {describe_rule_sources(sel::Device{"laptop"}, people), "Device laptop"},
      {describe_rule_sources(sel::Tag{"work"}, people), "Devices tagged work"},
      {describe_rule_sources(sel::Role{proto::Role::Admin}, people), "Admins"},
      {describe_rule_sources(sel::Role{proto::Role::Member}, people), "Members"},
      {describe_rule_sources(sel::User{"ann@example.com"}, people), "Ann Lee"},
      // A blank name, or a person the page does not know, reads as the address.
      {describe_rule_sources(sel::User{"bob@example.com"}, people), "bob@example.com"},
      {describe_rule_sources(sel::User{"eve@example.com"}, people), "eve@example.com"},
      {describe_rule_machines(sel::Any{}), "all machines"},
      {describe_rule_machines(sel::Device{"nas"}), "nas"},
      {describe_rule_machines(sel::Tag{"servers"}), "machines tagged servers"},
      {describe_rule_machines(sel::Role{proto::Role::Admin}), "no machines"},
      {describe_rule_machines(sel::User{"ann@example.com"}), "no machines"},
      {describe_rule_targets(P::all), "run commands and use shells, files, the screen, serial and USB devices"},
      {describe_rule_targets(0), "do nothing"},
      {describe_rule_targets(P::exec | P::shell | P::read), "run commands, open shells and read files"},
      {describe_rule_targets(P::usb), "use USB devices"},
      {describe_rule_ports(std::vector<proto::PortRange>{{1, 65535}}), "all ports"},
      {describe_rule_ports(std::vector<proto::PortRange>{{22, 22}}), "the port 22"},
      {describe_rule_ports(std::vector<proto::PortRange>{{8000, 8100}}), "the ports 8000-8100"},
      {describe_rule_ports(std::vector<proto::PortRange>{{80, 80}, {443, 443}, {8000, 8100}}),
       "the ports 80, 443 and 8000-8100"},
      {describe_access_rule({sel::Any{}, sel::Tag{"servers"}, P{P::shell}}, people),
       "Everyone can open shells on machines tagged servers"},
      {describe_port_rule({sel::User{"ann@example.com"}, sel::Device{"nas"}, proto::Ports{{{443, 443}}}}, people),
       "Ann Lee can open the port 443 of nas"},
      {describe_network_rule({sel::Device{"laptop"}, net("10.1.0.0/16"), proto::Ports{{{1, 65535}}}}, people),
       "Device laptop can use all ports of 10.1.0.0/16"},
      {describe_network_rule({sel::Tag{"ops"}, net("10.1.2.3"), proto::Ports{{{5432, 5432}}}}, people),
       "Devices tagged ops can use the port 5432 of 10.1.2.3"},
  };
  // No label is needed: a mismatch prints both strings, and the expected one already identifies
  // the row.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ActivityTexts, TheFiltersAndTheVerdictOfARecord) {
  // One hour, 3'600'000 ms, after the record. The filter's time_window is in seconds, so 3600 just
  // reaches the record and 3599 just misses it.
  const std::uint64_t now = 1'741'064'828'089 + 3'600'000;
  auto r = record_of(ev::Stat{"/etc", oc::Ok{}});
  r.person = "ann@example.com";
  // Filled in by hand and already in lower case, as build_activity_record would leave it; the
  // matching relies on that form.
  r.search = "stat /etc";
  const People people = {{"ann@example.com", "  Ann Lee "}};
  struct Case {
    // Changes a default filter in place, so each row shows the effect of a single setting.
    std::function<void(ActivityFilter&)> set;
    bool shown;
  };
  // " LEE " is found although r.search lacks it, which shows that the search also covers the
  // person's display name, ignores case and trims blanks. A search of blanks alone filters
  // nothing. The failed-checks kind hides this record because its signature and chain are good and
  // no problem is listed for it. Setting cleared one millisecond past the record's time hides it.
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
    // A fresh filter per row; a shared one would carry earlier settings into later rows.
    ActivityFilter f;
    cases[i].set(f);
    EXPECT_EQ(record_matches(f, r, people, {}, now), cases[i].shown) << "case " << i;
  }
  EXPECT_EQ(record_actor(people, r), "Ann Lee");

  // A bad signature outranks what the check found; the check outranks the chain.
  Problems problems{{7, "records 5..9 are missing"}};
  // The chain flag is now bad as well as the listed problem, so the expected text proves that the
  // check's finding is the one reported.
  r.entry.chain_ok = false;
  EXPECT_EQ(record_problem(problems, r)->text, "Failed the check: records 5..9 are missing.");
  // All three faults are present from here on, and the signature has to win.
  r.signature_valid = false;
  EXPECT_TRUE(record_problem(problems, r)->signature);
  // Rewrites the log check's "5..9" for reading, with the singular when both ends are equal. Text
  // from record_problem keeps the dotted form, as the expectation above shows, so the two wordings
  // are separate.
  EXPECT_EQ(missing_records_text("records 5..9 are missing"), "records 5 to 9 are missing");
  EXPECT_EQ(missing_records_text("records 7..7 are missing"), "record 7 is missing");
  EXPECT_EQ(missing_records_text(""), "");
}

TEST(ActivityTexts, TheCsvFileQuotesFieldsAndEndsEveryLineWithCrLf) {
  // A leading "=" would make a spreadsheet run the field as a formula; the apostrophe in front
  // turns it into text, and the field is quoted.
  EXPECT_EQ(csv_field("=1+1"), "\"'=1+1\"");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  // Both rules at once: the apostrophe goes in front because of the leading "-", and the inner
  // quotes are doubled.
  EXPECT_EQ(csv_field("-x \"y\""), "\"'-x \"\"y\"\"\"");
  EXPECT_EQ(csv_field("plain"), "plain");

  auto control = record_of(ev::Control{"made ann@example.com admin"}, std::nullopt);
  // The problem is listed under 7, the id record_of gives, so it applies to this very record.
  const auto row = activity_csv_row(control, {}, {{7, "does not chain"}});
  // Three empty fields follow the time, since this record has no person, device or machine to
  // name.
  EXPECT_TRUE(row.starts_with("2025-03-04T05:07:08.089Z,,,,control,network,")) << row;
  // Looked up anywhere in the row, so the free text in the columns before it is not pinned by this
  // test.
  EXPECT_NE(row.find(",true,false,0000000000000000,1,,"), std::string::npos) << row;

  quorvel::testing::TempDir dir;
  const auto path = dir.path() / "out.csv";
  // An export of no records must still succeed and write a file. ASSERT stops the test here on
  // failure, as everything below reads that file.
  ASSERT_TRUE(export_activity_csv(path, {}, {}, {}).has_value());
  // Binary mode hands over the bytes as written; in text mode some platforms would turn CR LF into
  // a single line feed and hide a wrong line end.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The UTF-8 byte order mark comes first, so that spreadsheets read the names as UTF-8, and the
  // header line ends in CR LF like any other.
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + std::string(activity_csv_header) + "\r\n");
  const auto failed = export_activity_csv(dir.path() / "no-such" / "x.csv", {}, {}, {});
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, because the reason after the path comes from the system and its
  // wording varies.
  EXPECT_TRUE(failed.error().text().starts_with("creating " + (dir.path() / "no-such" / "x.csv").string() + ": "));
}

// A repeatable key pair: the seed is the byte b 32 times, so the same b gives the same key on
// every run, and 1 and 2 give two different writers.
crypto::SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return crypto::SecretKey::from_seed(seed);
}

// Returns an entry whose signature really matches its record. The peer text, source and source_id
// sit on the entry outside the signed record, so tests may set them afterwards without breaking
// the signature; a change inside signed_.record does break it.
proto::AuditEntry entry_signed_by(const crypto::SecretKey& writer, std::optional<proto::EndpointId> peer) {
  proto::AuditEntry e;
  e.id = 7;
  e.signed_.record.log = 1;
  e.signed_.record.seq = 1;
  e.signed_.record.time_ms = 1'700'000'000'123;
  e.signed_.record.peer = peer;
  e.signed_.record.event = ev::Rejected{};
  // Must come after the record's fields are filled in, as the signature covers their values at
  // this moment.
  e.signed_.sig = mesh::rules::sign_audit_record(e.signed_.record, writer, false);
  return e;
}

// Starts with an empty key store on each call, so no writer key remembered from an earlier record
// can influence the result.
ActivityRecord built(proto::AuditEntry e, const proto::EndpointId& control) {
  WriterKeys keys;
  return build_activity_record(std::move(e), control, keys);
}

// The peer text is "name", "name (person)" or "name (short key)": brackets
// that hold the first 12 lower-case hex digits of the record's peer key
// name that device, not a person.
TEST(ActivityRecords, ThePeerTextGivesTheDeviceAndThePersonOrTheDevicesShortKey) {
  proto::EndpointId peer{};
  // Gives the bytes a0, a1, a2 and so on, so the first six spell the short key a0a1a2a3a4a5 used
  // in the rows below.
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(0xa0 + i);
  struct Case {
    std::optional<std::string> text;
    // Whether the signed record carries the peer's key. Without it there is nothing to compare the
    // brackets with, and even a text that looks like a short key is taken for a person.
    bool with_peer_key;
    std::optional<std::string> device, person;
    bool matches;
  };
  // Upper case, 11 digits or 13 digits are no short key and so name a person. Only the last pair
  // of brackets counts, which keeps "my (old) box" whole. If the closing bracket is missing, or no
  // name stands before the opening one, the entire text is the device.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, std::nullopt, false},
      {"laptop", true, "laptop", std::nullopt, false},
      {"laptop (ann@example.com)", true, "laptop", "ann@example.com", false},
      {"laptop (a0a1a2a3a4a5)", true, "laptop", std::nullopt, true},
      {"laptop (a0a1a2a3a4a5)", false, "laptop", "a0a1a2a3a4a5", false},
      {"laptop (A0A1A2A3A4A5)", true, "laptop", "A0A1A2A3A4A5", false},
      {"laptop (a0a1a2a3a4a)", true, "laptop", "a0a1a2a3a4a", false},
      {"laptop (a0a1a2a3a4a5a)", true, "laptop", "a0a1a2a3a4a5a", false},
      {"my (old) box (a0a1a2a3a4a5)", true, "my (old) box", std::nullopt, true},
      {"laptop (a0a1a2a3a4a5", true, "laptop (a0a1a2a3a4a5", std::nullopt, false},
      {"(a0a1a2a3a4a5)", true, "(a0a1a2a3a4a5)", std::nullopt, false},
  };
  const crypto::SecretKey writer = key_of(1);
  for (const Case& c : cases) {
    proto::AuditEntry e = entry_signed_by(writer, c.with_peer_key ? std::optional(peer) : std::nullopt);
    e.peer = c.text;
    const ActivityRecord r = built(e, writer.public_key());
    const std::string label = c.text.value_or("(none)");
    EXPECT_EQ(r.device, c.device) << label;
    EXPECT_EQ(r.person, c.person) << label;
    EXPECT_EQ(r.short_key_matches, c.matches) << label;
    // Holds for the first row too: with neither text nor peer key there is no device at all, which
    // is not the same as an unknown one.
    EXPECT_FALSE(r.device_unknown) << label;
  }
  // Without a peer text a device that acted is named by its short key, marked unknown.
  const ActivityRecord unknown = built(entry_signed_by(writer, peer), writer.public_key());
  EXPECT_EQ(unknown.device, "a0a1a2a3a4a5");
  EXPECT_TRUE(unknown.device_unknown);
}

TEST(ActivityRecords, TheSignatureIsCheckedWithTheSourcesKeyElseTheControlPlanes) {
  const crypto::SecretKey writer = key_of(1), other = key_of(2);
  struct Case {
    const char* what;
    // When set, the signature is checked against this key and no other.
    std::optional<proto::EndpointId> source_id;
    proto::EndpointId control;
    bool verified;
  };
  // The last row is the telling one: the control plane's key would verify the signature, but since
  // the entry names a different source there is no falling back to it.
  const Case cases[] = {
      {"no source, the control plane wrote it", std::nullopt, writer.public_key(), true},
      {"no source, another wrote it", std::nullopt, other.public_key(), false},
      {"the source wrote it", writer.public_key(), other.public_key(), true},
      {"another source", other.public_key(), writer.public_key(), false},
  };
  for (const Case& c : cases) {
    proto::AuditEntry e = entry_signed_by(writer, std::nullopt);
    e.source_id = c.source_id;
    EXPECT_EQ(built(e, c.control).signature_valid, c.verified) << c.what;
  }
  proto::AuditEntry changed = entry_signed_by(writer, std::nullopt);
  // The signature was made for seq 1, so even this small change to the record must make it
  // invalid, although the writer's key is the right one.
  changed.signed_.record.seq = 2;
  EXPECT_FALSE(built(changed, writer.public_key()).signature_valid);
}

TEST(ActivityRecords, TheSearchTextIsTheEventPeerAndSourceInLowerCaseAndTheTimeIsLocal) {
  const crypto::SecretKey writer = key_of(1);
  proto::AuditEntry e = entry_signed_by(writer, std::nullopt);
  const std::string words = lower(mesh::rules::describe_audit_event(e.signed_.record.event));
  // The two blanks are the separators before the peer and the source, which stay in place when
  // both are empty.
  EXPECT_EQ(built(e, writer.public_key()).search, words + "  ");
  e.peer = "Bob's PC (a0a1a2a3a4a5)";
  e.source = "NAS";
  // The peer text goes in whole, brackets included, so a record can also be found by the short
  // key.
  EXPECT_EQ(built(e, writer.public_key()).search, words + " bob's pc (a0a1a2a3a4a5) nas");

  {
    // Sets TZ for this block only. The C library may keep the zone it read earlier, so tzset has
    // to follow both here and after the block, once the old value is back.
    testing::EnvFor utc("TZ", "UTC");
    ::tzset();
    // Built inside the block because the local time is worked out while the record is built, not
    // when it is read.
    const ActivityRecord r = built(e, writer.public_key());
    // 1700000000 s is 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(r.local.tm_year + 1900, 2023);
    // tm_mon counts from 0, so November is stored as 10.
    EXPECT_EQ(r.local.tm_mon + 1, 11);
    EXPECT_EQ(r.local.tm_mday, 14);
    EXPECT_EQ(r.local.tm_hour, 22);
    EXPECT_EQ(r.local.tm_min, 13);
    // The record's time is 1700000000123 ms; the 123 ms are cut off and the second stays 20.
    EXPECT_EQ(r.local.tm_sec, 20);
  }
  // The zone as it was, for the library's conversions too.
  ::tzset();
}

}  // namespace
}  // namespace quorvel::desktop
