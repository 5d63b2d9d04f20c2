// The accounts for commands on the Machines page against the test world: the
// page loads the policy and the machines' reports, and an admin's edits go
// the way of the network's rules: signed by the admin's app where the rules
// are signed, asked of the control plane where they are not.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/machines/run_as_jobs.hpp"
#include "desktop/tests/served_app.hpp"
#include "mesh/rules/run_as.hpp"

namespace quorvel::desktop {
namespace {

namespace edit = proto::run_as_edit;

std::string toasts(const testing::TestApp& t) {
  std::string out;
  for (const auto& toast : t.app->state.toasts) out += "\n  toast: " + toast.text;
  return out;
}

bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

// The account names of the policy that the page loaded last.
std::vector<std::string> loaded_accounts(const RunAsPageState& page) {
  std::vector<std::string> out;
  if (page.data.value)
    for (const auto& a : page.data.value->policy.accounts) out.push_back(a.name);
  return out;
}

// The edit job's message and the page's new load, on either way of the rules.
void edits_reach_the_policy(bool signed_rules) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (signed_rules) s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->run_as;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  // The app reads the signed rules once its link follows them.
  ASSERT_TRUE(t.frames_until([&] { return page.data.value && page.data.value->signed_rules == signed_rules; }))
      << page.data.error.value_or("");
  EXPECT_TRUE(page.data.value->policy.accounts.empty());

  const auto run = [&](std::vector<proto::RunAsEdit> edits) {
    start_run_as_job(page, *t.app, t.ui, std::move(edits), std::nullopt);
    EXPECT_TRUE(page.edit_job);
    return t.frames_until([&] { return !page.edit_job; });
  };
  ASSERT_TRUE(run({edit::Account{"sql", proto::account_logon::WithoutPassword{"CORP\\sql-svc"}},
                   edit::Use{proto::run_as_scope::Machine{s.machine->id()},
                             {"sqlcmd"},
                             std::make_optional(std::optional<std::string>("sql"))}}));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Account sql added; sqlcmd on nas run as sql.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return loaded_accounts(page) == std::vector<std::string>{"sql"}; }));
  ASSERT_EQ(page.data.value->policy.uses.size(), 1u);
  if (signed_rules) {
    // The admin's app signed the version that holds the policy.
    auto kept = s.world.kept(s.desk);
    ASSERT_TRUE(kept);
    auto policy = mesh::rules::decode_run_as_part(kept->document.run_as);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->accounts.size(), 1u);
  }

  // A refused edit is the page's error; nothing of the list is applied.
  ASSERT_TRUE(run({edit::Use{proto::run_as_scope::All{}, {}, std::make_optional(std::optional<std::string>{})},
                   edit::Account{"sql", std::nullopt}, edit::NewPassword{"sql"}}));
  ASSERT_TRUE(page.error);
  EXPECT_EQ(*page.error, "There is no account sql.") << "the last edit fails once the account is gone";
  ASSERT_TRUE(t.frames_until([&] { return !page.data.wanted && !page.data.job; })) << "the page loads again";
  EXPECT_EQ(loaded_accounts(page), std::vector<std::string>{"sql"});

  ASSERT_TRUE(run({edit::Use{proto::run_as_scope::Machine{s.machine->id()}, {"sqlcmd"}, std::nullopt},
                   edit::Account{"sql", std::nullopt}}));
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_TRUE(has_toast(t, "Sqlcmd on nas: no own choice any more; account sql removed.")) << toasts(t);
  ASSERT_TRUE(t.frames_until([&] { return page.data.value && page.data.value->policy.accounts.empty(); }));
  EXPECT_EQ(s.stop(), 0);
}

TEST(RunAs, EditsOfAnAdminReachThePolicyWithoutSignedRules) { edits_reach_the_policy(false); }
TEST(RunAs, EditsOfAnAdminReachThePolicyInTheSignedRules) { edits_reach_the_policy(true); }

}  // namespace
}  // namespace quorvel::desktop
