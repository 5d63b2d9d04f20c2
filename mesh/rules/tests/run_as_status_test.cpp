// How the accounts for commands stand on machines, as admins' devices show
// it: typed program lists, account kinds, machines that wait for a password
// and a machine's status rows.

#include "mesh/rules/run_as_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesh/rules/run_as_order.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using proto::account_logon::WithoutPassword;
using proto::account_logon::WithPassword;
using namespace proto::run_as_scope;

// The "error: " prefix keeps a refusal apart from a list of programs, which is joined with blanks.
// Other results have their value dropped and read as "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return fmt::format("{}", fmt::join(*r, " "));
  return "ok";
}

// Blanks and commas both separate names, and empty pieces between them vanish. Each name loses its
// folder and .exe and turns lower-case, then the list is sorted without repeats.
TEST(RunAsStatus, ProgramListsAsPeopleTypeThem) {
  std::string seventeen, sixteen_with_repeats;
  // These are p00 to p16, 17 different names and so one over the limit.
  for (int i = 0; i < 17; ++i) seventeen += fmt::format("p{:02} ", i);
  // Twenty entries, but i % 16 starts again at P00 after P15. Only 16 names remain once repeats
  // go, which shows that the limit applies to different names and not to typed ones.
  for (int i = 0; i < 20; ++i) sixteen_with_repeats += fmt::format("P{:02}.exe,", i % 16);
  const std::string long_name(65, 'a');
  // An explicitly quoted empty name is refused although an empty piece between commas is skipped.
  // A path that ends in a slash leaves no name, and a tab is part of the name and not a separator.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {" , ,", ""},
      {"SQLCMD.exe, ssms  sqlcmd", "sqlcmd ssms"},
      {"\"C:\\Tools\\SqlCmd.EXE\",/usr/bin/psql", "psql sqlcmd"},
      {sixteen_with_repeats, "p00 p01 p02 p03 p04 p05 p06 p07 p08 p09 p10 p11 p12 p13 p14 p15"},
      {seventeen, "error: a use names at most 16 programs"},
      {long_name, "error: " + long_name + " is not a program's name, such as sqlcmd or powershell"},
      {"ok \"\"", "error: \"\" is not a program's name, such as sqlcmd or powershell"},
      {"tools/", "error: tools/ is not a program's name, such as sqlcmd or powershell"},
      {"tab\tname", "error: tab\tname is not a program's name, such as sqlcmd or powershell"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(parse_program_list(text)), want) << text;
}

TEST(RunAsStatus, AccountsWithTheirKindAndWhatCanBeAdded) {
  EXPECT_EQ(run_as_account_label("CORP\\sql", true), "CORP\\sql (with a password kept on the machine)");
  EXPECT_EQ(run_as_account_label("CORP\\gmsa$", false), "CORP\\gmsa$ (managed service account)");
  EXPECT_EQ(run_as_account_label("NT AUTHORITY\\LOCAL SERVICE", false), "NT AUTHORITY\\LOCAL SERVICE (built-in)");
  EXPECT_EQ(run_as_account_label(".\\web", false), ".\\web (no password: this machine only)");

  // This check does not rewrite what it gets: corp\sql is refused instead of being turned into
  // CORP\sql. Accounts that Windows holds the password for are refused when the flag says one
  // comes with them.
  const std::vector<std::tuple<std::string, bool, std::string>> cases{
      {"CORP\\sql", true, "ok"},
      {".\\web", false, "ok"},
      {"sql@corp.example.com", true, "ok"},
      {"corp\\sql", true, "error: the account corp\\sql is not written in the usual form"},
      {"sql", false, "error: the account sql is not written in the usual form"},
      {"", false, "error: the account  is not written in the usual form"},
      {"CORP\\gmsa$", true, "error: CORP\\gmsa$ needs no password: Windows has it"},
      {"NT AUTHORITY\\NETWORK SERVICE", true, "error: NT AUTHORITY\\NETWORK SERVICE needs no password: Windows has it"},
      {"NT AUTHORITY\\NETWORK SERVICE", false, "ok"},
  };
  for (const auto& [account, with_password, want] : cases)
    EXPECT_EQ(outcome(check_run_as_account(account, with_password)), want) << account << with_password;
}

// Goes through a real key, so the same number gives the same machine id in devices, uses and
// reports.
proto::EndpointId id_of(std::uint8_t n) { return testing::key_of(n).public_key(); }

// Both accounts are there whatever the uses are. "sql" stands at password version 2, the number
// that the reports in these tests are measured against.
RunAsPolicy policy_of(std::vector<RunAsUse> uses) {
  RunAsPolicy p;
  p.accounts.push_back(RunAsAccount{"backup", WithoutPassword{"NT AUTHORITY\\NETWORK SERVICE"}, 0});
  p.accounts.push_back(RunAsAccount{"sql", WithPassword{"CORP\\svc-sql"}, 2});
  p.uses = std::move(uses);
  // The settings check below refuses uses that are out of order, so sorting here lets each case
  // list them in whatever order reads best.
  std::sort(p.uses.begin(), p.uses.end(), [](const RunAsUse& a, const RunAsUse& b) { return run_as_use_less(a, b); });
  EXPECT_TRUE(check_run_as_settings(p));
  return p;
}

// The defaults describe an agent. A test passes another kind to show that a client is left out
// even when its system and tags fit.
proto::Device machine(std::uint8_t n, std::string name, std::string os, std::vector<std::string> tags,
                      proto::DeviceKind kind = proto::DeviceKind::Agent) {
  proto::Device d;
  d.id = id_of(n);
  d.name = std::move(name);
  d.kind = kind;
  d.info.os = std::move(os);
  d.tags = std::move(tags);
  return d;
}

// The problem given here concerns the machine as a whole. A problem with one account goes inside
// that account's state.
proto::Report report_of(std::vector<proto::AccountState> accounts, std::optional<std::string> problem = {}) {
  return proto::Report{std::move(accounts), std::move(problem), 1};
}

// The policy is at version 2 of "sql". A machine that reported 2 or 3 is done, while one that
// reported 1, or nothing at all, still waits.
TEST(RunAsStatus, MachinesWaitForAPasswordUntilTheyReportItsCurrentVersion) {
  // The second use names machine 15 and chooses no account. It wins over the db tag that the
  // machine also has, so "own-choice" does not wait for the password of "sql".
  const RunAsPolicy policy = policy_of({{Tag{"db"}, {}, std::string("sql")}, {Machine{id_of(15)}, {}, std::nullopt}});
  const std::vector<proto::Device> devices{
      machine(10, "has-it", "windows", {"db"}),
      machine(11, "older", "windows", {"db"}),
      machine(12, "never-reported", "windows", {"db"}),
      machine(13, "linux", "linux", {"db"}),
      machine(14, "untagged", "windows", {}),
      machine(15, "own-choice", "windows", {"db"}),
      machine(16, "a-laptop", "windows", {"db"}, proto::DeviceKind::Client),
      machine(17, "newer", "windows", {"db"}),
  };
  const std::vector<std::pair<proto::EndpointId, proto::Report>> reports{
      {id_of(10), report_of({{"sql", 2, std::nullopt}})},
      {id_of(11), report_of({{"sql", 1, std::nullopt}})},
      {id_of(17), report_of({{"sql", 3, std::nullopt}})},
  };
  // Names come out in the order of the device list. The Linux machine, the untagged one and the
  // client never choose the account, so their lack of a report does not matter.
  std::vector<std::string> waiting;
  for (const auto* d : machines_waiting_for_password(policy, "sql", devices, reports)) waiting.push_back(d->name);
  EXPECT_EQ(waiting, (std::vector<std::string>{"older", "never-reported"}));
  EXPECT_TRUE(machines_waiting_for_password(policy, "backup", devices, reports).empty()) << "no password";
  // Choosing an account does not depend on reports, so the machines that already hold the password
  // appear here too.
  std::vector<std::string> choosing;
  for (const auto* d : machines_choosing_account(policy, "sql", devices)) choosing.push_back(d->name);
  EXPECT_EQ(choosing, (std::vector<std::string>{"has-it", "older", "never-reported", "newer"}));
  // A name that no account has gives an empty list and not an error.
  EXPECT_TRUE(machines_waiting_for_password(policy, "gone", devices, reports).empty());
}

// A row without programs is the one for all other commands and prints as "everything". The problem
// is added after a dash only when there is one.
std::string rows_text(const std::vector<RunAsStatusRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(fmt::format("{}: {} {}{}", r.programs.value_or("everything"), r.account, r.source,
                              r.problem ? " - " + *r.problem : ""));
  return fmt::format("{}", fmt::join(out, "\n"));
}

TEST(RunAsStatus, AMachinesRowsTellWhereEachAccountComesFromAndWhatStandsInItsWay) {
  const auto me = id_of(20);
  // Any id other than this machine's turns into "?", so a row that looked up the wrong machine
  // would show it in the text.
  const auto name_of = [&](const proto::EndpointId& id) { return id == me ? std::string("nas") : std::string("?"); };
  // The two uses for tag:db differ in programs but share scope and account, so they appear as one
  // row, with the programs of both sorted together: bcp, sqlcmd, ssms.
  const std::vector<RunAsUse> wide{{All{}, {}, std::string("sql")},
                                   {Tag{"db"}, {"sqlcmd", "ssms"}, std::string("backup")},
                                   {Tag{"db"}, {"bcp"}, std::string("backup")}};
  const std::string sql = "sql (CORP\\svc-sql) from all Windows machines";
  const std::string backup = "bcp, sqlcmd, ssms: backup (NT AUTHORITY\\NETWORK SERVICE) from tag:db";
  struct Case {
    const char* what;
    std::vector<RunAsUse> uses;
    std::vector<std::string> tags;
    std::optional<proto::Report> report;
    std::string want;
  };
  // Without any report each row is unconfirmed. With one, "sql" at version 1 of 2 waits for the
  // newest password, and "backup", which the report leaves out, is "not confirmed yet". A problem
  // of the whole machine is repeated on every row, even where nothing was chosen. Two tags that
  // disagree give no account at all instead of letting one win.
  const std::vector<Case> cases{
      {"no policy", {}, {}, std::nullopt, "everything: the agent's own account nothing chosen"},
      {"confirmed, and a problem the machine reported",
       wide,
       {"db"},
       report_of({{"backup", 0, std::string("the account is disabled")}, {"sql", 2, std::nullopt}}),
       "everything: " + sql + "\n" + backup + " - the account is disabled"},
      {"never reported",
       wide,
       {"db"},
       std::nullopt,
       "everything: " + sql + " - not confirmed: the machine is offline or its agent needs an update\n" + backup +
           " - not confirmed: the machine is offline or its agent needs an update"},
      {"a report from before the account, and an older password",
       wide,
       {"db"},
       report_of({{"sql", 1, std::nullopt}}),
       "everything: " + sql + " - waits for the newest password from an admin\n" + backup + " - not confirmed yet"},
      {"the machine could not read the policy: every row",
       {{Tag{"db"}, {"sqlcmd"}, std::string("sql")}},
       {"db"},
       report_of({}, std::string("this machine was told a setting from a newer Quorvel")),
       "everything: the agent's own account nothing chosen - this machine was told a setting from a newer Quorvel\n"
       "sqlcmd: sql (CORP\\svc-sql) from tag:db - this machine was told a setting from a newer Quorvel"},
      {"the machine's own use, named, and programs left to nothing chosen",
       {{Machine{me}, {}, std::nullopt}, {Tag{"db"}, {"sqlcmd"}, std::string("sql")}},
       {"db"},
       report_of({{"sql", 2, std::nullopt}}),
       "everything: the agent's own account from nas\nsqlcmd: sql (CORP\\svc-sql) from tag:db"},
      {"tags that choose different accounts",
       {{Tag{"db"}, {}, std::string("sql")}, {Tag{"web"}, {}, std::string("backup")}},
       {"db", "web"},
       report_of({}),
       "everything: no account from tag:db - tag:db and tag:web choose different accounts"},
  };
  for (const auto& c : cases) {
    // A missing report is passed as a null pointer. Otherwise the pointer leads into the case
    // itself, which outlives the call.
    const auto rows = run_as_status_text(policy_of(c.uses), me, c.tags, c.report ? &*c.report : nullptr, name_of);
    EXPECT_EQ(rows_text(rows), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::mesh::rules
