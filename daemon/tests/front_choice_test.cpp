/*
 * Checks how a machine's fronts are added, replaced and removed in https/serve.json, how JSON text
 * is read back into records, and how the admins' choice is kept beside it. The storage tests start
 * from a fresh temporary folder and go through the same calls in sequence, so later expectations
 * depend on what earlier calls wrote. File contents are compared byte for byte, which fixes the
 * layout on disk as well as the meaning. The reader test needs no folder: it runs a table of texts
 * against expected records or exact error texts.
 */
#include "daemon/front_choice.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than a failure.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

proto::Front front(std::optional<std::string> name, std::string to, std::optional<std::string> host = std::nullopt) {
  return proto::Front{std::move(name), std::move(to), std::move(host)};
}

TEST(FrontChoice, ReplacingMovesToTheEndAndTheFileIsPretty) {
  TempDir tmp;
  // With no serve.json yet, reading succeeds with an empty list.
  EXPECT_TRUE(read_serve_file(tmp.path).value().empty());
  // The value tells whether a front of the same name was replaced: false for a new name, true for
  // the second "wiki" below.
  EXPECT_FALSE(add_front(tmp.path, front("wiki", "8080")).value());
  EXPECT_FALSE(add_front(tmp.path, front(std::nullopt, "3000", "app.local")).value());
  EXPECT_TRUE(add_front(tmp.path, front("wiki", "8081")).value());
  const auto fronts = read_serve_file(tmp.path).value();
  ASSERT_EQ(fronts.size(), 2u);
  // The old "wiki" at index 0 is gone and the new one is appended, so the nameless front moves up
  // to the front of the list.
  EXPECT_EQ(fronts[0], front(std::nullopt, "3000", "app.local"));
  EXPECT_EQ(fronts[1], front("wiki", "8081"));
  // The layout is part of the check: two-space indents, absent values written as null, and no
  // newline at the end.
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"),
            "[\n  {\n    \"name\": null,\n    \"to\": \"3000\",\n    \"host\": \"app.local\"\n  },\n"
            "  {\n    \"name\": \"wiki\",\n    \"to\": \"8081\",\n    \"host\": null\n  }\n]");
  EXPECT_FALSE(fs::exists(tmp.path / "https" / "serve.json.new"));

  // An absent name is a key like any other, so nullopt removes the nameless front. Removing the
  // last front leaves an empty list in the file instead of deleting it.
  ASSERT_TRUE(remove_front(tmp.path, std::nullopt).value());
  ASSERT_TRUE(remove_front(tmp.path, "wiki").value());
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), "[]");
}

TEST(FrontChoice, SixteenAtMostAndBadFrontsNeverWritten) {
  TempDir tmp;
  // Names s0 to s15 fill the list exactly to its limit of 16.
  for (int i = 0; i < 16; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    ASSERT_TRUE(add_front(tmp.path, front(name, "80")));
  }
  auto seventeenth = add_front(tmp.path, front("extra", "80"));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().text(), "a machine serves at most 16 things");
  // Replacing s3 works on a full list because the count stays at 16; the limit concerns new names.
  EXPECT_TRUE(add_front(tmp.path, front("s3", "81")).value());

  const std::string before = slurp(tmp.path / "https" / "serve.json");
  // A bad name is an error of the call, while removing an unknown name succeeds with the value
  // false. Neither may change the file, which the comparison with the earlier bytes shows.
  EXPECT_FALSE(add_front(tmp.path, front("Bad Name!", "80")));
  EXPECT_FALSE(remove_front(tmp.path, "never").value());
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), before);
}

TEST(FrontChoice, DamagedFileIsAnErrorNamingIt) {
  TempDir tmp;
  fs::create_directories(tmp.path / "https");
  // An object where a list is expected, a number as a name, and text that is no JSON at all.
  const std::string cases[] = {"{\"name\": null}", "[{\"name\": 1, \"to\": \"80\"}]", "not json"};
  for (const auto& text : cases) {
    std::ofstream(tmp.path / "https" / "serve.json") << text;
    auto r = add_front(tmp.path, front("a", "80"));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "reading " + (tmp.path / "https" / "serve.json").string()) << text;
    // The damaged text must survive the failed add: starting over with an empty list would lose
    // what the owner had stored.
    EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), text);
  }
}

// A record reads either as an object, with members in any order and unknown ones skipped, or as an
// array of exactly three values: admins, fronts, problem. In the object form `problem` may be left
// out, but the array needs its null.
TEST(FrontChoice, ServingRecordsReadByTheirFieldsOrAsThreeValues) {
  struct Case {
    const char* text;
    std::optional<proto::Serving> read;
    const char* error;  // the whole error, with where reading stopped, when nothing reads
  };
  const proto::Served wiki{front("wiki", "8080"), true, std::string("no certificate yet")};
  const std::vector<Case> cases = {
      {R"({"admins": false, "fronts": []})", proto::Serving{false, {}, std::nullopt}, ""},
      {"{\"fronts\": [], \"problem\": null, \"admins\": true}\n", proto::Serving{true, {}, std::nullopt}, ""},
      {R"({"admins": true, "later": [1, {"x": 2}], "fronts": [{"front": {"to": "8080", "name": "wiki"},
          "by_admins": true, "problem": "no certificate yet"}]})",
       proto::Serving{true, {wiki}, std::nullopt}, ""},
      // A member that is none of the record's may come again, and what it
      // holds is never looked at.
      {R"({"x": 1, "admins": true, "x": [2], "fronts": [], "x": {"y": 3, "y": 4}})",
       proto::Serving{true, {}, std::nullopt}, ""},
      {R"([false, [[["wiki", "8080", null], true, "no certificate yet"]], "stopped"])",
       proto::Serving{false, {wiki}, std::string("stopped")}, ""},
      {R"({"fronts": []})", std::nullopt, "missing field `admins` at line 1 column 14"},
      {"{\"admins\": true,\n \"fronts\": [{\"front\": {\"name\": \"wiki\"}, \"by_admins\": false}]}", std::nullopt,
       "missing field `to` at line 2 column 38"},
      {R"({"admins": true, "fronts": [], "admins": false})", std::nullopt,
       "duplicate field `admins` at line 1 column 39"},
      {R"({"admins": true, "problem": null, "fronts": [], "problem": "x"})", std::nullopt,
       "duplicate field `problem` at line 1 column 57"},
      {R"({"admins": "yes", "fronts": []})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"admins": 1, "fronts": []})", std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"admins": [1, 2], "fronts": []})", std::nullopt,
       "invalid type: sequence, expected a boolean at line 1 column 12"},
      {R"({"admins": true, "fronts": "none"})", std::nullopt,
       "invalid type: string \"none\", expected a sequence at line 1 column 33"},
      {R"([true, []])", std::nullopt, "invalid length 2, expected struct Serving with 3 elements at line 1 column 10"},
      {R"([true, [], null, 4])", std::nullopt,
       "invalid length 4, expected struct Serving with 3 elements at line 1 column 19"},
      {R"("serving")", std::nullopt, "invalid type: string \"serving\", expected struct Serving at line 1 column 9"},
      {R"({"admins": true, "fronts": []} {"admins": true})", std::nullopt, "trailing characters at line 1 column 32"},
      {R"({"admins": true, "fronts": [})", std::nullopt, "expected value at line 1 column 29"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      // Names are kept as UTF-8 and written back as JSON: a byte that is no
      // UTF-8 stops the reading, in a member of the record or not.
      {"{\"admins\": true, \"fronts\": [{\"front\": {\"to\": \"8080\", \"name\": \"wiki\xff\"}, \"by_admins\": true}]}",
       std::nullopt, "invalid unicode code point at line 1 column 67"},
      {"{\"x\": \"\xc3\", \"admins\": true, \"fronts\": []}", std::nullopt,
       "invalid unicode code point at line 1 column 8"},
      {"{\"admins\": true, \"fronts\": [], \"problem\": \"caf\xc3\xa9\"}",
       proto::Serving{true, {}, std::string("caf\xc3\xa9")}, ""},
  };
  for (const auto& c : cases) {
    auto read = serving_from_json(c.text);
    // The error is streamed into the message so that a text wrongly refused shows why.
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
  }
  // serve.json: a list of fronts, each with only `to` required.
  EXPECT_EQ(fronts_from_json(R"([{"to": "3000"}, ["wiki", "8080", "w.lan"]])").value(),
            (std::vector<proto::Front>{front(std::nullopt, "3000"), front("wiki", "8080", "w.lan")}));
  // The missing field is reported at the brace that closes the front, column 14.
  EXPECT_EQ(fronts_from_json(R"([{"host": "a"}])").error().text(), "missing field `to` at line 1 column 14");
  EXPECT_EQ(fronts_from_json(R"([{"to": "1", "to": "2"}])").error().text(),
            "duplicate field `to` at line 1 column 17");
  EXPECT_EQ(fronts_from_json(R"({"to": "1"})").error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

// The choice is carried by the presence of serve-admins, which stays empty. Turning it off when it
// was never on succeeds too, even though the https folder does not exist yet.
TEST(FrontChoice, AdminsChoiceAndDescriptions) {
  TempDir tmp;
  ASSERT_TRUE(set_admins_choose(tmp.path, false));  // nothing to remove
  ASSERT_TRUE(set_admins_choose(tmp.path, true));
  EXPECT_TRUE(admins_choose(tmp.path));
  EXPECT_EQ(fs::file_size(tmp.path / "https" / "serve-admins"), 0u);
  ASSERT_TRUE(set_admins_choose(tmp.path, false));
  EXPECT_FALSE(admins_choose(tmp.path));

  // A front without a name is described as "its own name", and the Host part appears when a host
  // is set.
  EXPECT_EQ(describe_front(front(std::nullopt, "8080", "wiki.local")), "its own name -> 8080 (Host: wiki.local)");
  EXPECT_EQ(describe_front(front("git", "127.0.0.1:3000")), "git -> 127.0.0.1:3000");
}

}  // namespace
}  // namespace quorvel::daemon
