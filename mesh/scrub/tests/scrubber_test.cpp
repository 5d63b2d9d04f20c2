// The report scrubber: known names and their forms, the recognisers of free
// text, paths and host names, and log lines with their fields.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mesh/scrub/free_text.hpp"
#include "mesh/scrub/log_line.hpp"
#include "mesh/scrub/path_text.hpp"
#include "mesh/scrub/scrubber.hpp"

namespace quorvel::mesh::scrub {
namespace {

namespace fs = std::filesystem;

// A scrubber whose names are only those a test gives it.
Scrubber with_names(std::initializer_list<std::pair<const char*, const char*>> names) {
  Scrubber s;
  for (const auto& [name, label] : names) s.add_name(name, label);
  return s;
}

std::string shown(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, begin_mark_utf8) == 0) out += '<', i += 3;
    else if (text.compare(i, 3, end_mark_utf8) == 0) out += '>', i += 3;
    else out += text[i++];
  }
  return out;
}

TEST(Scrubber, PseudonymsAreStablePerLabelAndNumberedFromOne) {
  Scrubber s;
  EXPECT_EQ(shown(s.pseudonym("host", "nas")), "<host-1>");
  EXPECT_EQ(shown(s.pseudonym("host", "printer")), "<host-2>");
  EXPECT_EQ(shown(s.pseudonym("host", "nas")), "<host-1>");
  EXPECT_EQ(shown(s.pseudonym("user", "nas")), "<user-1>");
  EXPECT_EQ(shown(s.pseudonym("host", "NAS")), "<host-3>");  // found texts compare byte for byte
}

TEST(Scrubber, KnownNamesMatchInEveryWrittenFormAsWholeWords) {
  Scrubber s = with_names({{"Jane Doe", "user"}});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Jane Doe signed in", "<user-1> signed in"},
      {"doe jane", "<user-1>"},
      {"Jane.Doe and JANE_DOE", "<user-1> and <user-1>"},
      {"jane%20doe", "<user-1>"},
      {"janedoe", "<user-1>"},
      {"jane alone", "<user-2> alone"},
      {"doe", "<user-3>"},
      {"mjane xjanedoe jane1 doex", "mjane xjanedoe jane1 doex"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(s.replace_known_names(std::string_view(c.in))), c.out) << c.in;
  // A known name inside an earlier replacement stays as it is.
  Scrubber host = with_names({{"host", "user"}});
  const std::string marked = host.pseudonym("host", "x");
  EXPECT_EQ(host.replace_known_names(marked), marked);
}

// A name right after a number and a dash is scrubbed like any other; only
// this program's own release keeps its tag, whatever a machine is called.
TEST(Scrubber, ANameAfterANumbersDashIsScrubbedButTheProgramsOwnReleaseTagStays) {
  Scrubber s = with_names({{"olga", "user"}, {"beta", "device"}});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"backup-2024.05-olga", "backup-2024.05-<user-1>"},
      {"1.2-olga failed", "1.2-<user-1> failed"},
      {"Quorvel 0.5.0-beta started", "Quorvel 0.5.0-beta started"},
      {"(0.5.0-beta)", "(0.5.0-beta)"},
      {"10.5.0-beta and 0.5.0-betas", "10.5.0-<device-1> and 0.5.0-betas"},
      {"0.6.0-beta is out", "0.6.0-<device-1> is out"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(s.replace_known_names(std::string_view(c.in))), c.out) << c.in;
}

TEST(Scrubber, DerivedNamesAndIgnoredOnes) {
  Scrubber s = with_names({{"ann.lee@example.org", "email"}, {"Work-PC.example", "host"}, {"x", "user"}});
  auto has = [&](std::vector<std::string> words, std::string_view label) {
    for (const auto& e : s.known_names())
      if (e.words == words && e.label == label) return true;
    return false;
  };
  EXPECT_TRUE(has({"ann.lee"}, "user"));
  EXPECT_TRUE(has({"ann.lee@example.org"}, "email"));
  EXPECT_TRUE(has({"work", "pc.example"}, "host"));
  EXPECT_TRUE(has({"work", "pc"}, "host"));
  for (const auto& e : s.known_names()) EXPECT_NE(e.words, std::vector<std::string>{"x"});
  const auto before = s.known_names().size();
  s.add_name("Work-PC.example", "device");
  EXPECT_EQ(s.known_names().size(), before);
  // Longest first, whatever the order they came in.
  for (std::size_t i = 1; i < s.known_names().size(); ++i)
    EXPECT_GE(s.known_names()[i - 1].total_chars, s.known_names()[i].total_chars);
}

TEST(Scrubber, SeedsThisMachinesNamesAndHomeFolders) {
  const fs::path home = fs::temp_directory_path() / ("scrub-home-" + std::to_string(::getpid()));
  fs::create_directories(home / "Public");
  fs::create_directories(home / "Kim");
  fs::create_directories(home / "elsewhere");
  std::ofstream(home / "plain-file") << "x";
  fs::create_directory_symlink(home / "elsewhere", home / "linked");
  EXPECT_EQ(home_folder_names(home.string()), (std::vector<std::string>{"Kim", "elsewhere", "root"}));
  fs::remove_all(home);

  ::setenv("LOGNAME", "logname-value", 1);
  ::setenv("USERDOMAIN", "domainvalue", 1);
  Scrubber s = new_scrubber();
  bool logname_host = false, domain_user = false, root_user = false;
  for (const auto& e : s.known_names()) {
    logname_host |= e.words == std::vector<std::string>{"logname", "value"} && e.label == "host";
    domain_user |= e.words == std::vector<std::string>{"domainvalue"} && e.label == "user";
    root_user |= e.words == std::vector<std::string>{"root"} && e.label == "user";
  }
  EXPECT_TRUE(logname_host);
  EXPECT_TRUE(domain_user);
  EXPECT_TRUE(root_user);
}

// Every kind of personal text, in log lines, fields, paths and free text, in
// one report: each comes out as its pseudonym, the same text always as the
// same one, and nothing personal is left.
TEST(Scrubber, EveryKindOfPersonalTextIsReplaced) {
  Scrubber s = with_names({{"Jane Doe", "user"}, {"kim-laptop", "device"}, {"nas.office.lan", "host"}});
  const std::string endpoint = "3f5a9c0e7b2d4e6f8a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d0e2f";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"mail to jane.doe@example.com failed", "mail to <user-1>@<host-1> failed"},
      {"from 203.0.113.9 and 198.51.100.7:443", "from <ip-1> and <ip-2>:443"},
      {"lan 192.168.1.7/24, shared 100.100.1.1, loop 127.0.0.1", "lan <lan-ip-1>/24, shared <shared-ip-1>, loop 127.0.0.1"},
      {"v6 2001:db8::42 and fe80::1%eth0 and ::1", "v6 <ip6-1> and <lan-ip6-1> and ::1"},
      {"again 2001:0db8:0:0::42", "again <ip6-1>"},
      {"peer " + endpoint + " joined", "peer <id-1> joined"},
      {"uuid 123e4567-e89b-12d3-a456-426614174000", "uuid <id-2>"},
      {"mac 00:1a:2b:3c:4d:5e", "mac <mac-1>"},
      {"open /home/jane/projects/notes.txt", "open ~/…/….txt"},
      {"log /home/jane/.config/quorvel/app.log:42:7", "log ~/.config/quorvel/app.log:42:7"},
      {"dll C:\\Users\\jane\\AppData\\Local\\x.dll", "dll ~/AppData/Local/x.dll"},
      {"host build-7.corp.example answers", "host <host-2> answers"},
      {"Jane Doe on kim-laptop at nas.office.lan", "<user-1> on <device-1> at <host-3>"},
      {"nas is up", "<host-4> is up"},
      {"password: hunter 2, then", "password: <removed>, then"},
      {"--token abc123 and api_key=zzz", "--token <removed> and api_key=<removed>"},
      {"Authorization: Bearer eyJhbGciOi", "Authorization: <removed>"},
      {"said \"something private\"", "said \"<text-1>\""},
      {"https://jane:pw@files.example.net:8443/a/b?x=1", "https://<host-5>:8443/…?…"},
      {"bytes [1, 2, 3, 255] and 0x1234abcd and 0x1234567890", "bytes [… bytes] and 0x1234abcd and 0x…"},
      {"card 12345678901234 and 1234567890123", "card <removed> and 1234567890123"},
      {"2024-05-01T10:11:12.345Z stays", "2024-05-01T10:11:12.345Z stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_log_line(s, c.in), c.out) << c.in;

  // The fields of a structured line, judged by their keys.
  EXPECT_EQ(scrub_log_line(s, "2026-01-02T03:04:05.678Z  INFO sync{peer=kim-laptop n=3}: quorvel_mesh::sync: "
                              "done in 12ms addr=203.0.113.9:7 endpoint=" + endpoint + " user=jane.doe@example.com "
                              "path=/home/jane/docs/a.pdf token=abc ssid=HomeNet"),
            "2026-01-02T03:04:05.678Z  INFO sync{peer=<device-1> n=3}: quorvel_mesh::sync: done in 12ms "
            "addr=<ip-1>:7 endpoint=<id-1> user=<email-1> path=~/…/….pdf token=<removed> ssid=<wifi-1>");

  // Nothing personal is left anywhere.
  std::string all;
  for (const auto& c : cases) all += scrub_log_line(s, c.in) + "\n";
  for (const char* personal : {"jane", "Jane", "doe", "example.com", "203.0.113", "198.51", "2001:", "fe80",
                               "3f5a9c0e", "123e4567", "00:1a", "kim", "laptop", "nas", "office", "build-7",
                               "hunter", "abc123", "zzz", "eyJ", "private", "files.example", "pw@"})
    EXPECT_EQ(all.find(personal), std::string::npos) << personal << " in\n" << all;
}

TEST(Scrubber, RecognisersStartOnlyAtWordsAndKeepWhatIsNotPersonal) {
  Scrubber s;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc10.0.0.1", "abc10.0.0.1"},
      {"version 1.2.3 and e.g and i.e. here", "version 1.2.3 and e.g and i.e. here"},
      {"main.js notes.md archive.tar.gz", "main.js notes.md archive.tar.gz"},
      {"get big.files.zip", "get <host-1>"},
      {"don't stop", "don't stop"},
      {"at /var/log/syslog.1 and /root/x", "at /var/log/… and ~/…"},
      {"keep agent.2.log, app.old.log and secret-plan.pdf", "keep agent.2.log, app.old.log and secret-plan.pdf"},
      {"/home/kim/My Documents/file.txt.", "~/…/….txt."},
      {"key value stays", "key value stays"},
      {"a 0x12345678 number", "a 0x12345678 number"},
      {"seven 00:11:22:33:44:55:66 six 1:2:3:4:5:6", "seven <id-1> six <mac-1>"},
      {"unclosed \"rest of it", "unclosed \"<text-1>"},
      {"dl https://quorvel.dev/releases/latest/download", "dl https://quorvel.dev/releases/latest/download"},
      {"wrapped \xee\x80\x80host-1\xee\x80\x81 forged", "wrapped host-1 forged"},
      {"%41 %0A %20", "A %0A %20"},
      {"tab\there\xe2\x80\x8bjoined", "tab herejoined"},
      {"go abc!/x/y now", "go … now"},
      {"mapped ::ffff:10.1.2.3 and 010.1.2.3", "mapped <lan-ip-1> and <lan-ip-1>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_log_line(s, c.in), c.out) << c.in;
}

// Texts are walked as UTF-8 bytes: names written past ASCII match in any
// case, their neighbours count as letters, Unicode quotes and white space are
// read as such, and bytes that are not UTF-8 never reach the report.
TEST(Scrubber, TextsPastAsciiAreWalkedAsCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ZOË ÜNAL and zoë signed in", "<user-1> and <user-2> signed in"},
      {"İPEK and ipek", "<user-3> and ipek"},
      {"éZoë stays, Zoë· goes", "éZoë stays, <user-2>· goes"},
      {"said “curly words” and «autres mots»", "said “<text-1>” and «<text-2>»"},
      {"open /home/zoë/Mes Documents/Rapport Final.docx", "open ~/….docx"},
      {"host bücher.example and münchen.de", "host <host-1> and <host-2>"},
      {"token\u00a0:\u2003ключ then", "token : <removed> then"},
      {"bad \xff\xfe byte \xc3", "bad \xef\xbf\xbd\xef\xbf\xbd byte \xef\xbf\xbd"},
      {"x name=\u201cZoë Ünal\u201d", "x name=<device-1>"},
  };
  Scrubber s = with_names({{"Zoë Ünal", "user"}, {"İpek", "user"}});
  for (const auto& c : cases) EXPECT_EQ(scrub_log_line(s, c.in), c.out) << c.in;
}

TEST(Scrubber, FieldsByKeyClass) {
  Scrubber s = with_names({{"kim", "user"}});
  EXPECT_EQ(scrub_log_line(s, "x colour=blue shade=blue n=-4.5ms ok=true"),
            "x colour=<colour-1> shade=<shade-1> n=-4.5ms ok=true");
  EXPECT_EQ(scrub_log_line(s, "x colour=blue"), "x colour=<colour-1>");
  EXPECT_EQ(scrub_log_line(s, "x session=\"a b c\""), "x session=<removed>");
  // A key that holds a known name turns the whole field into free text.
  EXPECT_EQ(scrub_log_line(s, "x kim_port=5"), "x <user-1>_port=5");
  // No field: at the start, a double "=", an "=" at the end, inside quotes.
  EXPECT_EQ(scrub_log_line(s, "a=b"), "a=b");
  EXPECT_EQ(scrub_log_line(s, "x a==b y c="), "x a==b y c=");
  EXPECT_EQ(scrub_log_line(s, "x \"a=b\""), "x \"<text-1>\"");
}

// Names that touch or overlap, replacements next to other private-use
// characters, fields among quotes and escapes: one report's lines in order,
// so the numbering carries on from line to line.
TEST(Scrubber, LinesWhereNamesFieldsAndMarksMeet) {
  Scrubber s = with_names({{"Jane Doe", "user"}, {"kim-laptop", "device"}, {"jane.doe@example.com", "email"}});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Jane Doe met Doe Jane and jane.doe, then JANE-DOE", "<user-2> met <user-2> and <user-1>, then <user-2>"},
      {"kim-laptopx; kim laptop; KIM_LAPTOP; (laptop-kim)", "kim-laptopx; <device-1>; <device-1>; (<device-1>)"},
      {"mail jane.doe@example.com from Jane Doe", "mail <email-1> from <user-2>"},
      {"2026-12-29T21:00:01Z  WARN sync{peer=kim-laptop n=3}:conn{id=7}: ERROR Jane Doe left",
       "2026-12-29T21:00:01Z  WARN sync{peer=<device-1> n=3}:conn{id=<id-1>}: ERROR <user-2> left"},
      {"kim-laptop Jane Doe kim-laptop, Doe", "<device-1> <user-2> <device-1>, <user-3>"},
      {"sync{peer=kim-laptop n=3}: a{b}: moved a=\"x=1 y\" b=`c=2` who=Jane Doe",
       "sync{peer=<device-1> n=<n-1> a=<a-1> b=<b-1> who=<user-2>"},
      {"quote \\\"c=2 d=\u201ce=3\u201d f=4", "quote \\\"<text-1> d=<d-1> f=4"},
      {"\uE002 Jane Doe \uE080 kim-laptop\uE002", "\uE002 <user-2> \uE080 <device-1>\uE002"},
      // Two names side by side: the other order, which spans both, is no
      // occurrence, and neither name's first word is left in the clear.
      {"kim-laptop.kim-laptop kim laptop KIM_LAPTOP", "<device-1>.<device-1> <device-1> <device-1>"},
      {"Doe Jane Doe", "<user-2> <user-3>"},
  };
  for (const auto& [line, scrubbed] : cases) EXPECT_EQ(scrub_log_line(s, line), scrubbed) << line;
}

// Names in a text's last bytes or inside a longer word, keywords shorter and
// longer than every secret keyword, braces that open no span, fields after a
// long message, colour codes and escapes: one report's lines in order.
TEST(Scrubber, NamesSecretsAndFieldsAtTheEdgesOfTextsAndRuns) {
  Scrubber s = with_names({{"Al", "user"}, {"Jane Doe", "user"}, {"nas.office.lan", "host"}});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"greeting from al", "greeting from <user-1>"},
      {"normal words, al", "normal words, <user-1>"},
      {"al", "<user-1>"},
      {"Al: a note for AL.", "<user-1>: a note for <user-1>."},
      {"\x1b[31mJane Doe\x1b[0m saved 50% of /home/jane/x", "<user-2> saved 50% of ~/\u2026"},
      {"2026-12-29T21:00:00Z  INFO quorvel_mesh::sync: the map is current",
       "2026-12-29T21:00:00Z  INFO quorvel_mesh::sync: the map is current"},
      {"2026-12-29T21:00:00Z  INFO quorvel_configuration::x: done",
       "2026-12-29T21:00:00Z  INFO quorvel_configuration::x: done"},
      {"password: hunter2, passwordless login, refresh_token: abc, a_very_long_secret_name: x",
       "password: <removed>, passwordless login, refresh_token: <removed>, a_very_long_secret_name: x"},
      {"a,   b;  c  )  d", "a,   b;  c  )  d"},
      {"say\"hi there\" and `x` then it's", "say\"<text-1>\" and `<text-2>` then it's"},
      {"2026-12-29T21:00:00Z  INFO sync: text {not a span} n=1",
       "2026-12-29T21:00:00Z  INFO sync: text {not a span} n=1"},
      {"2026-12-29T21:00:00Z  INFO sync: a message long enough to pass eight bytes a=\"q=1 r\" b=2 c=`d=3`",
       "2026-12-29T21:00:00Z  INFO sync: a message long enough to pass eight bytes a=<a-1> b=2 c=<c-1>"},
      {"to nas.office.lan:22 at 10.0.0.1: from jane@nas.office.lan and ~/notes",
       "to <host-1>:22 at <lan-ip-1>: from <user-3>@<host-1> and ~/\u2026"},
      {"peer kim%2Dlaptop and Jane%20Doe", "peer kim-laptop and <user-2>"},
  };
  for (const auto& [line, scrubbed] : cases) EXPECT_EQ(scrub_log_line(s, line), scrubbed) << line;
}

TEST(Scrubber, LongLinesAreCutTwice) {
  Scrubber s;
  std::string line;
  while (line.size() < 5000) line += "word ";
  const std::string out = scrub_log_line(s, line);
  ASSERT_TRUE(out.ends_with(" (cut)"));
  EXPECT_LE(out.size(), 2000u + 6);
  EXPECT_EQ(scrub_log(s, "a\r\nb\n"), "a\nb");
  EXPECT_EQ(scrub_log(s, ""), "");
}

TEST(Scrubber, WordLikeTokens) {
  EXPECT_TRUE(looks_like_words("configuration"));
  EXPECT_TRUE(looks_like_words("quorvel_mesh"));
  EXPECT_FALSE(looks_like_words("bcdfghjklmnpqrstvwxz"));
  EXPECT_FALSE(looks_like_words("a1b-c2d-e3f"));
  EXPECT_FALSE(looks_like_words("strengths"));  // six consonants in a row
}

}  // namespace
}  // namespace quorvel::mesh::scrub
