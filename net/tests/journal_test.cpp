// The journal of system changes: its file, its write-ahead records and the
// undo of recorded files, and the private state folder it lives in.

#include "net/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/tests/temp_dir.hpp"

namespace quorvel::net {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

// Reads in binary so that "\r\n" and a missing last newline compare exactly. A file that cannot be
// opened gives an empty string, the same as an empty file, so a test of absence has to ask
// fs::exists.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next one runs. Old content is replaced; a missing folder is not made, and the write then
// fails silently.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Takes the parsed value unchecked, so it is only for literals that are valid addresses.
proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }

TEST(JournalFile, IsWrittenInItsLayoutAndReadsBackEqual) {
  const std::vector<Change> changes = {
      change::File{"/etc/resolv.conf", std::nullopt, "nameserver 10.0.0.1\n"},
      change::Firewall{},
      change::KillSwitch{true, {ip("192.0.2.7"), ip("2001:db8::5")}, {{ip("10.0.0.0"), 8}}},
      change::ExitRoutes{{}},
      change::FilterToken{"t"},
  };
  // Compared byte for byte: two spaces per level and no newline at the end. A kind without fields
  // is a bare string, the others an object with the kind as its key, and a missing `before` is
  // written as null.
  const std::string expected = R"([
  {
    "File": {
      "path": "/etc/resolv.conf",
      "before": null,
      "after": "nameserver 10.0.0.1\n"
    }
  },
  "Firewall",
  {
    "KillSwitch": {
      "lan": true,
      "allow": [
        "192.0.2.7",
        "2001:db8::5"
      ],
      "own": [
        [
          "10.0.0.0",
          8
        ]
      ]
    }
  },
  {
    "ExitRoutes": {
      "bypass": []
    }
  },
  {
    "FilterToken": "t"
  }
])";
  // Writer and reader are each held against the literal text, not just against each other, so the
  // same mistake in both cannot cancel out.
  EXPECT_EQ(journal_json(changes), expected);
  auto back = parse_journal_json(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, changes);
}

TEST(JournalFile, ReaderTakesAnyOrderAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    bool damaged;
  };
  // The first two are good: keys may come in any order, and `before` may be left out. The rest
  // each break one thing, such as a text cut short, an unknown kind, a missing `after`, a number
  // for a boolean, a prefix of 33 on an IPv4 address, or text after the list.
  const std::vector<Case> cases = {
      {R"( [ {"File": {"after": "x", "path": "/p"}} , "NameService" ] )", false},
      {R"([{"ExitRoutes": {"bypass": ["fe80::1"]}}])", false},
      {"", true},
      {R"([{"File": {"path": "/p", "after": "x")", true},
      {R"(["Router"])", true},
      {R"([{"File": {"path": "/p"}}])", true},
      {R"([{"KillSwitch": {"lan": 1, "allow": [], "own": []}}])", true},
      {R"([{"KillSwitch": {"lan": true, "allow": ["300.1.1.1"], "own": []}}])", true},
      {R"([{"KillSwitch": {"lan": true, "allow": [], "own": [["10.0.0.0", 33]]}}])", true},
      {R"([] x)", true},
      {R"({"File": {}})", true},
  };
  for (const auto& c : cases) {
    auto read = parse_journal_json(c.text);
    EXPECT_EQ(!read, c.damaged) << c.text;
  }
  // Uses the first case by its index, so that one has to stay in front.
  auto read = parse_journal_json(cases[0].text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(std::get<change::File>((*read)[0]).before, std::nullopt);
}

TEST(Journal, FirstRecordMakesTheFileAndTheLastUndoneRemovesIt) {
  TempDir dir;
  auto journal = open_journal(dir / "state");
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_TRUE(journal->changes.empty());
  // Opening alone writes nothing; the file appears with the first record.
  EXPECT_FALSE(fs::exists(journal->path));
  ASSERT_TRUE(record_change(*journal, change::Firewall{}));
  EXPECT_EQ(text_of(journal->path), "[\n  \"Firewall\"\n]");
  // An equal record is not added again; a missing file is written again.
  fs::remove(journal->path);
  ASSERT_TRUE(record_change(*journal, change::Firewall{}));
  EXPECT_EQ(journal->changes.size(), 1u);
  EXPECT_TRUE(fs::exists(journal->path));
  ASSERT_TRUE(replace_kill_switch_record(*journal, change::KillSwitch{false, {}, {}}));
  ASSERT_TRUE(replace_kill_switch_record(*journal, change::KillSwitch{true, {}, {}}));
  // Firewall and one KillSwitch: the second replacement took the place of the first, so `lan` is
  // now true.
  EXPECT_EQ(journal->changes.size(), 2u);
  EXPECT_TRUE(journal->find<change::KillSwitch>()->lan);
  ASSERT_TRUE(drop_records<change::Firewall>(*journal));
  // With Firewall dropped this was the last record, and taking it out empties the list, which
  // removes the file.
  ASSERT_TRUE(replace_kill_switch_record(*journal, std::nullopt));
  EXPECT_FALSE(fs::exists(journal->path));
  EXPECT_FALSE(fs::exists(dir / "state" / "network-changes.new"));
}

TEST(Journal, ADamagedFileOpensEmptyAndStaysUntilTheNextSave) {
  TempDir dir;
  // Here the temporary folder itself is the state folder, so the broken file lies where
  // open_journal looks for it.
  put(dir / "network-changes.json", "[{\"File\"");
  auto journal = open_journal(dir.path());
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->changes.empty());
  EXPECT_TRUE(fs::exists(dir / "network-changes.json"));
  // The list is empty after the failed read, so saving it removes the damaged file instead of
  // writing "[]".
  ASSERT_TRUE(save_journal(*journal));
  EXPECT_FALSE(fs::exists(dir / "network-changes.json"));
}

TEST(Marks, AreTakenOutLineByLine) {
  const std::string added = std::string(added_line_mark);
  const std::string kept = std::string(kept_line_mark);
  struct Case {
    std::string text;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {added + "\nnameserver 10.0.0.254\nnameserver 192.0.2.1\n", "nameserver 192.0.2.1\n"},
      {added + "  \r\nsearch a.quorvel\n" + kept + "search home\n", "search home\n"},
      {kept + "nameserver 192.0.2.1", "nameserver 192.0.2.1"},
      {"# Quorvel keeps this for later:x\n", "# Quorvel keeps this for later:x\n"},
      {"options edns0\n" + added, "options edns0\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_marks(c.text), c.stripped) << c.text;
}

TEST(RecordedFiles, AreWrittenAfterTheirRecordAndPutBackAsTheyWere) {
  TempDir dir;
  auto journal = open_journal(dir / "state");
  ASSERT_TRUE(journal);
  const fs::path resolv = dir / "resolv.conf";
  const std::string mine = std::string(added_line_mark) + "\nnameserver 10.0.15.254\nnameserver 192.0.2.1\n";
  put(resolv, "nameserver 192.0.2.1\n");
  ASSERT_TRUE(write_recorded_file(*journal, resolv, mine));
  EXPECT_EQ(text_of(resolv), mine);
  ASSERT_NE(journal->find<change::File>(), nullptr);
  EXPECT_EQ(journal->find<change::File>()->before, "nameserver 192.0.2.1\n");
  // Writing it again with the same content records nothing new.
  ASSERT_TRUE(write_recorded_file(*journal, resolv, mine));
  EXPECT_EQ(journal->changes.size(), 1u);

  // The journal as the next start reads it.
  auto again = open_journal(dir / "state");
  ASSERT_TRUE(again);
  // Works from the journal read back from disk, which shows that the file's record is enough
  // without the first object's memory.
  ASSERT_TRUE(restore_recorded_files(*again));
  EXPECT_EQ(text_of(resolv), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(fs::exists(again->path));
}

TEST(RecordedFiles, RestoreJudgesWhatIsThereNow) {
  const std::string mark = std::string(added_line_mark) + "\nnameserver 10.0.15.254\n";
  // `now` is what the file holds when the restore begins, `before` and `after` are what the record
  // says, and `restored` is what has to be there at the end.
  struct Case {
    const char* what;
    std::optional<std::string> now;  // none: missing
    std::optional<std::string> before;
    std::string after;
    std::optional<std::string> restored;  // none: missing afterwards
    bool resolver_folder = false;
  };
  const std::vector<Case> cases = {
      {"the helper's, whole", mark + "x\n", std::string("x\n"), mark + "x\n", std::string("x\n")},
      {"the helper's, cut short", mark.substr(0, 9), std::string("x\n"), mark + "x\n", std::string("x\n")},
      {"made by the helper", mark, std::nullopt, mark, std::nullopt},
      {"the old content, cut short", std::string("nameserv"), std::string("nameserver 1.1.1.1\n"), mark,
       std::string("nameserver 1.1.1.1\n")},
      {"changed by someone else", "nameserver 9.9.9.9\n" + mark, std::string("x\n"), mark + "x\n",
       std::string("nameserver 9.9.9.9\n")},
      {"gone already", std::nullopt, std::string("x\n"), mark, std::nullopt},
      {"someone else's, without marks", std::string("y\n"), std::nullopt, "other", std::string("y\n")},
      {"a resolver file of only marks", mark, std::nullopt, "other", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Only the last case lies in a folder named "resolver", where a file left with nothing but
    // marks is removed.
    fs::path path = c.resolver_folder ? dir / "resolver" : dir.path();
    fs::create_directories(path);
    path /= "quorvel";
    if (c.now) put(path, *c.now);
    ASSERT_TRUE(restore_recorded_file(change::File{path.string(), c.before, c.after}));
    // Existence is checked apart from the text, because text_of cannot tell a missing file from an
    // empty one.
    EXPECT_EQ(fs::exists(path), c.restored.has_value());
    if (c.restored) {
      EXPECT_EQ(text_of(path), *c.restored);
    }
  }
}

}  // namespace
}  // namespace quorvel::net
