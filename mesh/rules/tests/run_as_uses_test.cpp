// What a run-as policy gives one machine: the uses that count for it by their
// scope, one per program, and the accounts they name.

#include "mesh/rules/run_as_uses.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesh/rules/run_as_order.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using proto::account_logon::WithoutPassword;
using proto::account_logon::WithPassword;
using namespace proto::run_as_scope;

// The machine that the choices below are worked out for. It and other() come from different
// fixture keys, so a use scoped to other() must never count here. The function-local static builds
// the id on first use and lets the returned reference stay valid for the whole run.
const proto::EndpointId& me() {
  static const proto::EndpointId id = testing::key_of(2).public_key();
  return id;
}
const proto::EndpointId& other() {
  static const proto::EndpointId id = testing::key_of(3).public_key();
  return id;
}

// Own and Named are tested first, so the std::get at the end expects a Refusal. A further
// alternative in UseAccount would make it throw std::bad_variant_access until it gets a branch
// here.
std::string account_text(const UseAccount& account) {
  if (std::holds_alternative<run_as_account::Own>(account)) return "own";
  if (const auto* named = std::get_if<run_as_account::Named>(&account)) return named->name;
  return "refused: " + std::get<run_as_account::Refusal>(account).text;
}

// "program=account [scope]" for each use, then "| " and the accounts as
// "name/version" with "+pw" for those with a password.
std::string choice_text(const Result<RunAsChoice>& choice) {
  // A failed check becomes text as well, so one string comparison covers both outcomes.
  if (!choice) return "error: " + choice.error().text();
  std::vector<std::string> parts;
  // The uses are printed in the order the result holds them, so the expected strings fix that
  // order too. A use without a program, which stands for all programs, prints as "*".
  for (const auto& use : choice->uses)
    parts.push_back(
        fmt::format("{}={} [{}]", use.program.value_or("*"), account_text(use.account), run_as_scope_text(use.scope)));
  std::vector<std::string> accounts;
  for (const auto& a : choice->accounts)
    accounts.push_back(fmt::format("{}/{}{}", a.name, a.version, a.with_password ? "+pw" : ""));
  // The separator is printed even when both lists are empty, which is why a choice of nothing
  // reads " | ".
  return fmt::format("{} | {}", fmt::join(parts, "; "), fmt::join(accounts, " "));
}

// Builds a policy with three fixed accounts whose versions differ (0, 3 and 1), so a mixed-up
// account shows in the expected text as a wrong number.
RunAsPolicy with_uses(std::vector<RunAsUse> uses) {
  RunAsPolicy p;
  p.accounts.push_back(RunAsAccount{"backup", WithoutPassword{"NT AUTHORITY\\NETWORK SERVICE"}, 0});
  p.accounts.push_back(RunAsAccount{"sql", WithPassword{"CORP\\svc-sql"}, 3});
  p.accounts.push_back(RunAsAccount{"web", WithPassword{".\\web"}, 1});
  p.uses = std::move(uses);
  // Lets a case list its uses in any order. In the last table row the tag b use for sqlcmd is
  // written before the one for bak, and sorting swaps them.
  std::sort(p.uses.begin(), p.uses.end(), [](const RunAsUse& x, const RunAsUse& y) { return run_as_use_less(x, y); });
  return p;
}

// An empty program list means every program, and an account of nullopt means the agent's own
// account.
RunAsUse use(proto::RunAsScope scope, std::vector<std::string> programs, std::optional<std::string> account) {
  return RunAsUse{std::move(scope), std::move(programs), std::move(account)};
}

// For each program a machine's own use beats a tag's, and a tag's beats that of all machines. Uses
// of equal rank that name different accounts become a refusal inside a successful result, so the
// other programs keep their accounts. A refused or overridden use adds nothing to the account
// list.
TEST(RunAsUses, TheMostSpecificScopeCountsForEachProgramAndConflictsRefuse) {
  const std::optional<std::string> own;
  struct Case {
    const char* what;
    std::vector<RunAsUse> uses;
    std::vector<std::string> tags;
    std::string want;
  };
  // The last row shows the merge: tags a and b both give sqlcmd the account sql, so one use
  // remains under the first tag, while the use for every program survives as "*" because no tag
  // replaces it. The accounts come out by name, not in order of use.
  const std::vector<Case> cases{
      {"no uses: nothing chosen", {}, {"db"}, " | "},
      {"the machine's own use over all machines', and the account that no longer counts is left out",
       {use(All{}, {}, "backup"), use(Machine{me()}, {}, own)},
       {},
       "*=own [this machine] | "},
      {"another machine's use does not apply",
       {use(All{}, {}, "backup"), use(Machine{other()}, {}, own)},
       {},
       "*=backup [all Windows machines] | backup/0"},
      {"a tag over all machines, only for a machine with the tag",
       {use(All{}, {"sqlcmd"}, "web"), use(Tag{"db"}, {"sqlcmd"}, "sql")},
       {"db"},
       "sqlcmd=sql [tag:db] | sql/3+pw"},
      {"without the tag the use of all machines counts",
       {use(All{}, {"sqlcmd"}, "web"), use(Tag{"db"}, {"sqlcmd"}, "sql")},
       {"office"},
       "sqlcmd=web [all Windows machines] | web/1+pw"},
      {"each program on its own: the machine's use for every program leaves sqlcmd to all machines",
       {use(All{}, {"sqlcmd"}, "sql"), use(Machine{me()}, {}, own)},
       {},
       "*=own [this machine]; sqlcmd=sql [all Windows machines] | sql/3+pw"},
      {"two tags that name different accounts refuse, a program only one names is kept",
       {use(Tag{"db"}, {"sqlcmd"}, "sql"), use(Tag{"web"}, {"sqlcmd", "ssms"}, "web")},
       {"db", "web"},
       "sqlcmd=refused: tag:db (sqlcmd) and tag:web (sqlcmd, ssms) choose different accounts [tag:db]; "
       "ssms=web [tag:web] | web/1+pw"},
      {"the agent's own account against a named one is a conflict too",
       {use(Tag{"db"}, {}, "sql"), use(Tag{"web"}, {}, own)},
       {"web", "db"},
       "*=refused: tag:db and tag:web choose different accounts [tag:db] | "},
      {"two uses of one scope that share a program and differ",
       {use(All{}, {"psql", "sqlcmd"}, "sql"), use(All{}, {"sqlcmd"}, "backup")},
       {},
       "psql=sql [all Windows machines]; "
       "sqlcmd=refused: all Windows machines (psql, sqlcmd) and all Windows machines (sqlcmd) choose different "
       "accounts [all Windows machines] | sql/3+pw"},
      {"two tags that agree give one use; each account once, by name",
       {use(All{}, {}, "web"), use(Tag{"a"}, {"sqlcmd"}, "sql"), use(Tag{"b"}, {"sqlcmd"}, "sql"),
        use(Tag{"b"}, {"bak"}, "backup")},
       {"a", "b"},
       "sqlcmd=sql [tag:a]; bak=backup [tag:b]; *=web [all Windows machines] | backup/0 sql/3+pw web/1+pw"},
  };
  for (const auto& c : cases) {
    const RunAsPolicy policy = with_uses(c.uses);
    // Conflicting rows must pass this check too: a conflict depends on the tags of one machine and
    // is no fault of the settings as such.
    EXPECT_TRUE(check_run_as_settings(policy)) << c.what;
    EXPECT_EQ(choice_text(check_run_as_uses(policy, me(), c.tags)), c.want) << c.what;
  }

  // An account name that is not among the three fails the whole call, unlike a conflict, which
  // refuses one program.
  EXPECT_EQ(choice_text(check_run_as_uses(with_uses({use(All{}, {}, "gone")}), me(), {})),
            "error: a use names the account gone, which does not exist");
  // choice_text leaves out the system account behind the name, so it is compared here. The ASSERT
  // stops the test before a failed result is dereferenced.
  const auto chosen = check_run_as_uses(with_uses({use(All{}, {}, "sql")}), me(), {});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->accounts.at(0).account, "CORP\\svc-sql");
}

}  // namespace
}  // namespace quorvel::mesh::rules
