// The problem report's text: its layout, which texts are scrubbed, and the
// cache that builds it again only when the known names change in number.

#include <gtest/gtest.h>

#include "mesh/scrub/problem_report.hpp"

namespace quorvel::mesh::scrub {
namespace {

// Builds a fresh crash by value for each test, so a test can change or clear parts of it without
// touching the others.
proto::Crash app_crash() {
  proto::Crash c;
  c.program = "app";
  c.version = "1.4.2";
  c.build = 77;
  c.os = "linux";
  c.os_version = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64";
  c.arch = "x86_64";
  c.gpu = "Example Graphics 620 (rev 2)";
  c.doing = "machines";
  c.thread = "main";
  // This is 22:13:20 UTC, and the report is expected to say 22:00: the minutes are dropped, not
  // rounded.
  c.at = 1700000000;
  // Each line holds one kind of personal text: a host name, a LAN address and an email address.
  // The line breaks matter too, as the report must indent the second and third lines to stand
  // under the first.
  c.message = "cannot reach nas.office.lan\nat 192.168.1.20\nfrom kim@example.org";
  c.location = "quorvel/desktop/app.cpp:10:5";
  c.stack = {"quorvel::desktop::run +0x1a", "\u2026 3 frames of other code"};
  // The host name from the message comes back here, so the log must show the same <host-1>. In the
  // second line the value of token runs to the line's end, so the word "lost" is removed along
  // with it.
  c.log =
      "2023-11-14T21:59:58.001Z  WARN quorvel_mesh::links: nas.office.lan did not answer\n"
      "2023-11-14T21:59:59.002Z ERROR quorvel_desktop::app: token=abc123 lost\n";
  return c;
}

// Compares the whole report, so a change to a heading, a column or the order of the parts fails
// here. The scrubber has been given no names: what is hidden was recognised by its form alone, and
// the numbering starts at 1.
TEST(ProblemReport, HoldsTheScrubbedTextsInTheirPlaces) {
  Scrubber s;
  EXPECT_EQ(build_problem_report(app_crash(), s),
            "Quorvel problem report, format 1\n"
            "\n"
            "Program:       app\n"
            "Version:       1.4.2 (build 77)\n"
            "System:        linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64\n"
            "Architecture:  x86_64\n"
            "Graphics:      Example Graphics 620 (rev 2)\n"
            "Page:          machines\n"
            "Thread:        main\n"
            "When:          2023-11-14 22:00 UTC\n"
            "Where:         quorvel/desktop/app.cpp:10:5\n"
            "What failed:   cannot reach <host-1>\n"
            "               at <lan-ip-1>\n"
            "               from <email-1>\n"
            "\n"
            "Stack, in Quorvel's own code:\n"
            "  quorvel::desktop::run +0x1a\n"
            "   3 frames of other code\n"
            "\n"
            "The last 2 lines of the app log, with names, addresses and keys taken out:\n"
            "2023-11-14T21:59:58.001Z  WARN quorvel_mesh::links: <host-1> did not answer\n"
            "2023-11-14T21:59:59.002Z ERROR quorvel_desktop::app: token=<removed>\n");
}

// The programs record their version text, which names the build itself.
TEST(ProblemReport, TheBuildIsNamedOnce) {
  proto::Crash c = app_crash();
  c.version = "0.5.0-beta (build 314)";
  c.build = 314;
  Scrubber s;
  // Where "1.4.2" with build 77 is printed as "1.4.2 (build 77)", this version already ends in its
  // build and must not gain a second one. The line breaks on both sides of the searched text pin
  // the whole line.
  EXPECT_NE(build_problem_report(c, s).find("\nVersion:       0.5.0-beta (build 314)\n"), std::string::npos);
}

// Covers a program other than the app, then the app with parts unset. The same crash is reused, so
// the stack and log stay empty in the second half.
TEST(ProblemReport, OtherProgramsAndMissingParts) {
  proto::Crash c = app_crash();
  c.program = "daemon";
  // This text must not appear as it is: the report gives the task as "other".
  c.doing = "files/get:1";
  c.stack.clear();
  c.log.clear();
  Scrubber s;
  const std::string text = build_problem_report(c, s);
  // The crash still has its gpu and doing set, so these lines are missing because of the program
  // and not for want of a value.
  EXPECT_EQ(text.find("Graphics:"), std::string::npos);
  EXPECT_EQ(text.find("Page:"), std::string::npos);
  EXPECT_NE(text.find("\nTask:          other\n"), std::string::npos);
  EXPECT_NE(text.find("Stack, in Quorvel's own code:\n  (none)\n"), std::string::npos);
  // With no log the heading still stands, counts 0 lines and is followed by one empty line.
  EXPECT_TRUE(text.ends_with("The last 0 lines of the daemon log, with names, addresses and keys taken out:\n\n"));

  c.program = "app";
  c.doing.reset();
  c.gpu.reset();
  Scrubber t;
  const std::string app_text = build_problem_report(c, t);
  // For the app an unset value keeps its line and reads "unknown", unlike the daemon's report,
  // which has no such lines.
  EXPECT_NE(app_text.find("\nGraphics:      unknown\nPage:          unknown\n"), std::string::npos);
}

// The app's own lines as a desktop without a session bus and with software
// drawing writes them, on a network whose machines are alpha and beta: the
// version's "beta", the driver's vendor and the bus's error names are no host
// names, while the machines and the host names met in the log stay hidden.
TEST(ProblemReport, TheSystemsOwnWordsAreNoHostNames) {
  proto::Crash c = app_crash();
  c.version = "0.5.0-beta (build 314)";
  c.build = 314;
  c.gpu = "Mesa/X.org (llvmpipe (LLVM 15.0.6, 256 bits), 4.5 (Core Profile) Mesa 22.3.6)";
  c.message = "lost beta.home.arpa";
  // Neighbouring literals join, so only a \n ends a log line: there are four lines here, and the
  // last holds all the names to be hidden.
  c.log =
      "2026-12-29T21:00:00.001Z  INFO quorvel_desktop: Quorvel 0.5.0-beta started, drawing with opengl3\n"
      "2026-12-29T21:00:00.002Z  INFO quorvel_desktop::presence: no tray icon: "
      "org.freedesktop.DBus.Error.FileNotFound: Failed to open bus (No such file or directory)\n"
      "2026-12-29T21:00:00.003Z  INFO quorvel_desktop::presence: no notifications: System.Error.ENOMEDIUM: Failed "
      "to open bus\n"
      "2026-12-29T21:00:00.004Z  WARN quorvel_mesh::links: beta and alpha did not answer, nor printer.beta.lan, "
      "org.example.nas or System.Error.example.org\n";
  ProblemReportCache cache;
  // The map goes from a known name to its label, and the label is what shows in the pseudonym, as
  // in <host-1>.
  const std::string report = problem_report_text(cache, c, {{"alpha", "host"}, {"beta.home.arpa", "host"}});
  for (const std::string_view kept :
       {"\nVersion:       0.5.0-beta (build 314)\n",
        "\nGraphics:      Mesa/X.org (llvmpipe (LLVM 15.0.6, 256 bits), 4.5 (Core Profile) Mesa 22.3.6)\n",
        "Quorvel 0.5.0-beta started, drawing with opengl3\n",
        "no tray icon: org.freedesktop.DBus.Error.FileNotFound: Failed to open bus (No such file or directory)\n",
        "no notifications: System.Error.ENOMEDIUM: Failed to open bus\n"})
    EXPECT_NE(report.find(kept), std::string::npos) << kept << "\n" << report;
  EXPECT_NE(report.find("\nWhat failed:   lost <host-1>\n"), std::string::npos) << report;
  // Numbers need not follow the order within a line. The message gave 1 to beta.home.arpa; here
  // alpha has 2 and beta, though it stands first, has 3. The short name beta is thus numbered
  // apart from its full name. System.Error.example.org is hidden as 6, although
  // System.Error.ENOMEDIUM above is kept.
  EXPECT_NE(report.find(": <host-3> and <host-2> did not answer, nor <host-4>, <host-5> or <host-6>\n"),
            std::string::npos)
      << report;
  // The word "beta" can't be in this list, since the version and the start line rightly keep it.
  for (const std::string_view hidden : {"alpha", "home.arpa", "printer", "example"})
    EXPECT_EQ(report.find(hidden), std::string::npos) << hidden << "\n" << report;
}

// The crash stays the same through all three calls, so a difference between the texts can come
// only from the names.
TEST(ProblemReport, CachedUntilTheNumberOfKnownNamesChanges) {
  proto::Crash c = app_crash();
  c.log = "sync with Robin Fox failed";
  ProblemReportCache cache;
  // This name is nowhere in the crash. It only makes the count 1, so Robin Fox is still unknown
  // when the first text is built.
  std::map<std::string, std::string> names = {{"x-box", "device"}};
  const std::string first = problem_report_text(cache, c, names);
  EXPECT_NE(first.find("sync with Robin Fox failed"), std::string::npos) << first;
  names.clear();
  names["Robin Fox"] = "name";
  EXPECT_EQ(problem_report_text(cache, c, names), first);  // same number: the cached text
  // The log has no fox-den either: it raises the count from 1 to 2, and the rebuild then applies
  // the name Robin Fox as well.
  names["fox-den"] = "host";
  const std::string rebuilt = problem_report_text(cache, c, names);
  EXPECT_NE(rebuilt, first);
  EXPECT_NE(rebuilt.find("sync with <name-1> failed"), std::string::npos) << rebuilt;
}

}  // namespace
}  // namespace quorvel::mesh::scrub
