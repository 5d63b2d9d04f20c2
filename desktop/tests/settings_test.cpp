// The settings documents key by key: defaults, the reader's refusals, the
// writer's layout, and the files in a state folder (private, rewritten
// whole, a bad one never stopping the start).

#include "desktop/state/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/private_file.hpp"
#include "base/tests/log_capture.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using testing::TempDir;

// Each text goes through prefs_from_toml alone, without a file, so these cases pin the parser's
// own verdict and wording; FilesInTheStateFolder covers what a load from disk makes of a refusal.
TEST(Settings, PreferencesReadAsTheRecordSaysOrNotAtAll) {
  struct Case {
    std::string text;
    std::string want;  // "" when it reads, else a text of the error
  };
  // Keys and tables that are no setting still read, as `[window]` shows. A known key must have its
  // exact type and range: 100.0 is refused for being a float, 70000 for being above 65535, the
  // limit of a u16. A table that is present must be complete, so `[website]` without `address`
  // fails, and a key given twice is an error at its second line.
  const Case cases[] = {
      {"", ""},
      {"text_size = 120\n", ""},
      {"[window]\nwidth = 3\n", ""},
      {"keep_running = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"text_size = 100.0\n", "expected u16"},
      {"text_size = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"text_size = -1\n", "expected u16"},
      {"[website]\ncontrol = \"c\"\n", "missing field `address`"},
      {"[activity_cleared]\nab = -1\n", "expected u64"},
      {"keep_running = true\nkeep_running = false\n", "at line 2"},
      {"not toml at all", "at line 1"},
  };
  for (const auto& c : cases) {
    auto prefs = prefs_from_toml(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(prefs) << c.text << ": " << prefs.error().text();
    } else {
      // This has to stop the test, since error() is read right after and only a refused text has
      // one. The match is on a part of the message, so the parser may add context around it.
      ASSERT_FALSE(prefs) << c.text;
      EXPECT_NE(prefs.error().text().find(c.want), std::string::npos) << prefs.error().text();
    }
  }
  // Keys the text leaves out take their defaults: keep_running is true here although only the size
  // was given.
  auto only_size = prefs_from_toml("text_size = 120\n");
  ASSERT_TRUE(only_size);
  EXPECT_TRUE(only_size->keep_running);
  EXPECT_EQ(only_size->text_size, 120);
  EXPECT_EQ(*prefs_from_toml(""), Prefs{});
}

TEST(Settings, PreferencesAreWrittenInTheirLayoutAndReadBack) {
  // An optional without a value gets no line, so private_network and website are missing here,
  // while the empty activity_cleared table still gets its header.
  EXPECT_EQ(
      prefs_to_toml(Prefs{}),
      "keep_running = true\nkeep_running_chosen = false\nnotify = false\ntext_size = 100\n\n[activity_cleared]\n");
  Prefs p;
  p.private_network = std::string(64, 'a');
  p.website = Website{std::string(64, 'c'), "https://console.example"};
  p.activity_cleared[std::string(64, 'b')] = 7;
  // Inserted after the `b` key but expected before it: the table is written in key order. Its
  // value 0 is written too, not taken for absent.
  p.activity_cleared[std::string(64, '0')] = 0;
  p.text_size = 125;
  const auto text = prefs_to_toml(p);
  // The plain keys must come before the first table header, because in TOML a key after
  // `[website]` would belong to that table.
  EXPECT_EQ(text, "keep_running = true\nkeep_running_chosen = false\nnotify = false\nprivate_network = \"" +
                      std::string(64, 'a') + "\"\ntext_size = 125\n\n[website]\ncontrol = \"" + std::string(64, 'c') +
                      "\"\naddress = \"https://console.example\"\n\n[activity_cleared]\n" + std::string(64, '0') +
                      " = 0\n" + std::string(64, 'b') + " = 7\n");
  auto back = prefs_from_toml(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

TEST(Settings, PortsAndHosts) {
  PortsFile ports;
  // The two entries differ in their optionals: the first has neither host nor local and gets no
  // line for them, the second has local 0, which is written as `local = 0` and so stays distinct
  // from none.
  ports.port.push_back({"db", "e1", std::nullopt, 5432, std::nullopt, 5432, true});
  ports.port.push_back({"web", "e2", "10.0.0.9", 443, 0, 8443, false});
  const auto text = ports_to_toml(ports);
  EXPECT_EQ(text,
            "[[port]]\nmachine = \"db\"\nendpoint = \"e1\"\nport = 5432\nlast = 5432\non = true\n\n"
            "[[port]]\nmachine = \"web\"\nendpoint = \"e2\"\nhost = \"10.0.0.9\"\nport = 443\nlocal = 0\nlast = "
            "8443\non = false\n");
  auto back = ports_from_toml(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, ports.port);
  EXPECT_EQ(ports_to_toml(PortsFile{}), "port = []\n");

  // The unknown `colour` is not what the error names; the missing `on` is, as it has no default.
  auto no_on = ports_from_toml("[[port]]\nmachine = \"a\"\nendpoint = \"b\"\nport = 1\ncolour = 3\n");
  ASSERT_FALSE(no_on);
  EXPECT_NE(no_on.error().text().find("missing field `on`"), std::string::npos) << no_on.error().text();
  // Here `on` is present, so the port above 65535 is the only reason to refuse.
  EXPECT_FALSE(ports_from_toml("[[port]]\nmachine = \"a\"\nendpoint = \"b\"\nport = 70000\non = true\n"));

  EXPECT_EQ(hosts_to_toml(HostsFile{}), "host = []\n");
  EXPECT_EQ(hosts_to_toml(HostsFile{{{"nas", "abc"}}}), "[[host]]\nname = \"nas\"\nendpoint = \"abc\"\n");
  auto no_name = hosts_from_toml("[[host]]\nendpoint = \"x\"\n");
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().text().find("missing field `name`"), std::string::npos);
}

TEST(Settings, NamesAndTerminalSizes) {
  // Each name is a pair in an array, and the pairs keep their given order: nas stays before ann.
  EXPECT_EQ(names_to_toml(NamesFile{{{"nas", "device"}, {"ann@example.com", "email"}}}),
            "names = [[\"nas\", \"device\"], [\"ann@example.com\", \"email\"]]\n");
  EXPECT_TRUE(names_from_toml("names = []\n"));
  EXPECT_FALSE(names_from_toml("names = [[\"only one\"]]\n"));
  // Unlike the preferences, an empty document is refused here; an empty list has to be spelled
  // `names = []`.
  auto missing = names_from_toml("");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `names`"), std::string::npos);
  // A whole number is accepted for this float setting, whereas text_size refuses a float. Both 14
  // and 13.5 are exact in binary, so comparing for equality holds.
  auto size = terminal_settings_from_toml("font_size = 14\n");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->font_size, 14.0f);
  EXPECT_EQ(terminal_settings_to_toml(TerminalSettings{}), "font_size = 13.5\n");
}

// The steps share one folder and build on each other's files, so their order matters.
TEST(Settings, FilesInTheStateFolder) {
  TempDir dir;
  const auto state = dir.path() / "state";
  // The state folder does not exist yet: loading gives the defaults, and the save below creates
  // the folder and the file.
  EXPECT_EQ(load_prefs_file(state), Prefs{});
  Prefs p;
  p.notify = true;
  ASSERT_TRUE(save_prefs(p, state));
  struct stat st {};
  ASSERT_EQ(::stat((state / "preferences.toml").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(state / "preferences.toml.tmp"));
  EXPECT_TRUE(load_prefs_file(state).notify);

  // A damaged file gives the defaults, and the next save replaces it.
  std::ofstream(state / "preferences.toml") << "keep_running = 3\n";
  EXPECT_EQ(load_prefs_file(state), Prefs{});

  // A key that is no setting is named with its line; the others are taken.
  {
    // The capture has to be in place before the load, which is when the warnings are logged.
    quorvel::testing::LogCapture log("quorvel::app", "warn");
    ASSERT_TRUE(log.ok());
    std::ofstream(state / "preferences.toml") << "text_size = 120\nnotfy = true\n\n[website]\ncontrol = \"c\"\n"
                                                 "address = \"https://console.example.net\"\ncolor = 1\n";
    const Prefs read = load_prefs_file(state);
    EXPECT_EQ(read.text_size, 120);
    EXPECT_FALSE(read.notify);
    const std::string file = (state / "preferences.toml").string();
    // A key inside a table is named with its table, as `website.color`, and its line counts from
    // the top of the file, blank line included: 7, not 3.
    EXPECT_EQ(log.count(file + ": unknown key `notfy` at line 2, which is no setting; it is left out"), 1u);
    EXPECT_EQ(log.count(file + ": unknown key `website.color` at line 7, which is no setting; it is left out"), 1u);
  }

  // A missing hosts file is an empty list, but a damaged one is an error for the caller, not
  // silently replaced by defaults as the preferences are.
  auto hosts = load_hosts_file(state);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
  std::ofstream(state / "hosts.toml") << "[[host]]\nendpoint = 3\n";
  auto bad = load_hosts_file(state);
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so the message has to begin with this text
  // and the file's full path.
  EXPECT_EQ(bad.error().text().rfind("parsing " + (state / "hosts.toml").string(), 0), 0u) << bad.error().text();

  // Ports report a failure in `problem`, beside the result; a missing file leaves it unset.
  EXPECT_FALSE(load_ports_file(state).problem);
  std::ofstream(state / "ports.toml") << "[[port]]\n";
  auto ports = load_ports_file(state);
  ASSERT_TRUE(ports.problem);
  EXPECT_EQ(ports.problem->rfind("Could not read the open ports: parsing ", 0), 0u) << *ports.problem;
}

}  // namespace
}  // namespace quorvel::desktop
