// The accounts for commands: the policy's wire form and checks, the Windows
// account names people write, and passwords sealed to one machine.

#include "mesh/rules/run_as.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_seal.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"
#include "proto/tests/wire_check.hpp"

namespace quorvel::mesh::rules {
namespace {

using proto::account_logon::WithoutPassword;
using proto::account_logon::WithPassword;
using namespace proto::run_as_scope;

// Error texts and returned strings come out alike, so one expected column in a table can hold
// either the corrected name or the refusal.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return r.error().text();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  return "ok";
}

// A policy that passes every check: accounts sorted by name, uses going from all machines to a tag
// to one machine. Tests change it by index, so keep "backup" first and without a password, "sql"
// second with one, and the tag's use in the middle.
RunAsPolicy sample_policy() {
  RunAsPolicy p;
  p.accounts.push_back(RunAsAccount{"backup", WithoutPassword{"NT AUTHORITY\\NETWORK SERVICE"}, 0});
  p.accounts.push_back(RunAsAccount{"sql", WithPassword{"CORP\\svc-sql"}, 3});
  p.uses.push_back(RunAsUse{All{}, {}, std::nullopt});
  p.uses.push_back(RunAsUse{Tag{"db"}, {"sqlcmd", "ssms"}, std::string("sql")});
  p.uses.push_back(RunAsUse{Machine{testing::key_of(2).public_key()}, {}, std::string("backup")});
  return p;
}

// An empty policy and empty bytes stand for each other, so a network without these settings
// carries nothing for them.
TEST(RunAsPart, WireFormAndWhatDoesNotRead) {
  EXPECT_TRUE(decode_run_as_part({}).value().accounts.empty());
  EXPECT_TRUE(encode_run_as_part(RunAsPolicy{}).empty());

  // One account without a password and one use of it for every program.
  RunAsPolicy small;
  small.accounts.push_back(RunAsAccount{"a", WithoutPassword{".\\b"}, 0});
  small.uses.push_back(RunAsUse{All{}, {}, std::string("a")});
  const auto bytes = encode_run_as_part(small);
  // Fixed bytes catch a change of format that a round trip would miss, because encoder and decoder
  // could change together. Names carry their length in front: 03 2e 5c 62 is the three characters
  // of .\b.
  EXPECT_EQ(bytes, proto::testing::hex("01 01 61 00 03 2e 5c 62 00 01 00 00 01 01 61"));
  EXPECT_EQ(decode_run_as_part(bytes).value(), small);
  EXPECT_EQ(decode_run_as_part(encode_run_as_part(sample_policy())).value(), sample_policy());

  // One byte too many is refused just like one too few, so the decoder has to use up its input
  // exactly.
  auto longer = bytes;
  longer.push_back(0);
  const std::string newer(run_as_unreadable);
  for (const auto& wire : {proto::testing::hex("ff"), longer, ByteString(bytes.begin(), bytes.end() - 1)})
    EXPECT_EQ(outcome(decode_run_as_part(wire)), newer);

  // The encoder writes the accounts in the order it finds them. It is the decoder that runs the
  // settings checks, and it adds their reason in brackets to the general text.
  RunAsPolicy unsorted = sample_policy();
  std::swap(unsorted.accounts[0], unsorted.accounts[1]);
  EXPECT_EQ(outcome(decode_run_as_part(encode_run_as_part(unsorted))),
            newer + " (accounts are sorted by name, each once)");
}

// Several changes break more than one rule, and the expected text tells which check comes first.
// 65 copies of one account also repeat a name, yet the count is reported. Renaming "sql" to
// "backup" also leaves a use without its account, yet the repeated name is reported.
TEST(RunAsPart, SettingsAreCheckedInOrder) {
  struct Case {
    const char* what;
    std::function<void(RunAsPolicy&)> change;
    std::string text;
  };
  // Order and uniqueness are one rule: each entry must sort strictly after the one before it, so a
  // repeated use gets the same text as a swapped pair. "own" is refused although its letters are
  // fine, because the name is reserved.
  const std::vector<Case> cases = {
      {"65 accounts", [](RunAsPolicy& p) { p.accounts.resize(65, p.accounts[0]); }, "too many accounts or uses"},
      {"257 uses", [](RunAsPolicy& p) { p.uses.resize(257, p.uses[0]); }, "too many accounts or uses"},
      {"upper-case name", [](RunAsPolicy& p) { p.accounts[0].name = "Backup"; },
       "Backup cannot name an account: use lower-case letters, digits and dashes"},
      {"leading dash", [](RunAsPolicy& p) { p.accounts[0].name = "-b"; },
       "-b cannot name an account: use lower-case letters, digits and dashes"},
      {"own", [](RunAsPolicy& p) { p.accounts[0].name = "own"; },
       "own cannot name an account: use lower-case letters, digits and dashes"},
      {"41 bytes", [](RunAsPolicy& p) { p.accounts[0].name = std::string(41, 'a'); },
       std::string(41, 'a') + " cannot name an account: use lower-case letters, digits and dashes"},
      {"account not in its usual form", [](RunAsPolicy& p) { p.accounts[1].logon = WithPassword{"corp\\svc-sql"}; },
       "the account corp\\svc-sql is not written in the usual form"},
      {"account without a domain", [](RunAsPolicy& p) { p.accounts[1].logon = WithPassword{"svc"}; },
       "write .\\svc for a user of the machine itself, or DOMAIN\\svc"},
      {"password of a built-in account", [](RunAsPolicy& p) {
         p.accounts[0].logon = WithPassword{"NT AUTHORITY\\NETWORK SERVICE"};
       },
       "NT AUTHORITY\\NETWORK SERVICE needs no password: Windows has it"},
      {"version without a password", [](RunAsPolicy& p) { p.accounts[0].version = 1; },
       "backup has no password, so no password version"},
      {"same name twice", [](RunAsPolicy& p) { p.accounts[1].name = "backup"; },
       "accounts are sorted by name, each once"},
      {"17 programs",
       [](RunAsPolicy& p) {
         p.uses[1].programs.clear();
         // The letters a to q are 17 valid names in sorted order, so nothing but their number is
         // wrong.
         for (char c = 'a'; c <= 'q'; ++c) p.uses[1].programs.push_back(std::string(1, c));
       },
       "a use names at most 16 programs"},
      {"program with .exe", [](RunAsPolicy& p) { p.uses[1].programs = {"sqlcmd.exe"}; },
       "sqlcmd.exe is not a program's name, such as sqlcmd or powershell"},
      {"program with a blank", [](RunAsPolicy& p) { p.uses[1].programs = {"sql cmd"}; },
       "sql cmd is not a program's name, such as sqlcmd or powershell"},
      {"programs unsorted", [](RunAsPolicy& p) { p.uses[1].programs = {"ssms", "sqlcmd"}; },
       "the programs of a use are sorted, each once"},
      {"empty tag", [](RunAsPolicy& p) { p.uses[1].scope = Tag{""}; }, "a tag of a use is empty or too long"},
      {"tag of 65 bytes", [](RunAsPolicy& p) { p.uses[1].scope = Tag{std::string(65, 't')}; },
       "a tag of a use is empty or too long"},
      {"unknown account", [](RunAsPolicy& p) { p.uses[1].account = "web"; },
       "a use names the account web, which does not exist"},
      {"uses out of order", [](RunAsPolicy& p) { std::swap(p.uses[0], p.uses[2]); },
       "uses are sorted by scope and programs, each once"},
      {"the same use twice", [](RunAsPolicy& p) { p.uses[2] = p.uses[1]; },
       "uses are sorted by scope and programs, each once"},
  };
  // The unchanged sample has to pass first. Otherwise a refusal below could come from the sample
  // and not from the change.
  EXPECT_TRUE(check_run_as_settings(sample_policy()));
  for (const Case& c : cases) {
    RunAsPolicy p = sample_policy();
    c.change(p);
    EXPECT_EQ(outcome(check_run_as_settings(p)), c.text) << c.what;
  }
}

// Only uses with a Machine scope bind a machine. Those for all machines or for a tag name none and
// survive the dropping.
TEST(RunAsPart, MachinesThatUsesAreBoundTo) {
  RunAsPolicy p = sample_policy();
  const Bytes32 nas = testing::key_of(2).public_key();
  EXPECT_EQ(run_as_machines(p), std::vector<Bytes32>{nas});
  // No use names this machine, so all three stay. Dropping the nas next removes its one use and
  // leaves two.
  drop_run_as_machines(p, std::vector<Bytes32>{testing::key_of(3).public_key()});
  EXPECT_EQ(p.uses.size(), 3u);
  drop_run_as_machines(p, std::vector<Bytes32>{nas});
  EXPECT_EQ(p.uses.size(), 2u);
  EXPECT_TRUE(run_as_machines(p).empty());
}

// Success returns the account in its usual form. Outer blanks go, a domain before the backslash
// becomes upper-case and one after the @ lower-case, while the user's own name keeps its capitals.
TEST(RunAsAccounts, WrittenInTheirUsualForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A built-in account may be typed without its authority, but any other bare name is refused with
  // advice on how to write it. SYSTEM is refused in both spellings. The long domain has 18
  // letters, more than the 15 a NetBIOS domain name can have.
  const std::vector<Case> cases = {
      {" corp\\Svc-Sql ", "CORP\\Svc-Sql"},
      {".\\backup", ".\\backup"},
      {"svc@Corp.Example.COM", "svc@corp.example.com"},
      {"nt authority\\local service", "NT AUTHORITY\\LOCAL SERVICE"},
      {"Network Service", "NT AUTHORITY\\NETWORK SERVICE"},
      {"CORP\\web01$", "CORP\\web01$"},
      {"  ", "name an account, such as CORP\\name, .\\name or name@corp.example.com"},
      {"backup", "write .\\backup for a user of the machine itself, or DOMAIN\\backup"},
      {"system", "SYSTEM is what commands run as without an account: clear the setting instead"},
      {"NT AUTHORITY\\SYSTEM", "SYSTEM is what commands run as without an account: clear the setting instead"},
      {"CORP\\", "CORP\\ is not DOMAIN\\name"},
      {"A\\B\\C", "A\\B\\C is not DOMAIN\\name"},
      {"VERYLONGDOMAINNAME\\x", "VERYLONGDOMAINNAME\\x is not DOMAIN\\name"},
      {"svc@localhost", "svc@localhost is not name@domain"},
      {"@corp.example", "@corp.example is not name@domain"},
      {"CORP\\a:b", "a:b cannot be the name of a Windows account"},
      {"CORP\\...", "... cannot be the name of a Windows account"},
      {"CORP\\" + std::string(300, 'a'), "CORP\\" + std::string(300, 'a') + " cannot be the name of a Windows account"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(check_run_as_account_name(c.text)), c.expected) << c.text;

  // Unlike the check above, this one corrects nothing: a single trailing blank is enough for a
  // refusal. The flag says whether a password comes with the account, so CORP\web01$ fails with
  // true and passes with false.
  EXPECT_TRUE(check_run_as_account_entry(true, "CORP\\svc"));
  EXPECT_EQ(outcome(check_run_as_account_entry(false, "CORP\\svc ")),
            "the account CORP\\svc  is not written in the usual form");
  EXPECT_EQ(outcome(check_run_as_account_entry(true, "CORP\\web01$")),
            "CORP\\web01$ needs no password: Windows has it");
  EXPECT_TRUE(check_run_as_account_entry(false, "CORP\\web01$"));
}

// Outer blanks, quotes, the folder with either kind of slash and .exe all go, and the rest turns
// lower-case. The blank inside "Program Files" does no harm because it belongs to the folder.
TEST(RunAsAccounts, ProgramNamesAsUsesNameThem) {
  EXPECT_EQ(program_name(" \"C:\\Program Files\\SQL\\SQLCMD.EXE\" "), "sqlcmd");
  EXPECT_EQ(program_name("/usr/bin/PowerShell"), "powershell");
  EXPECT_EQ(program_name("ssms"), "ssms");
}

// Machine, account and version travel readable beside the sealed bytes, so the tests cover both
// the password's round trip and changes to those readable fields.
TEST(RunAsSeal, OnlyTheMachineOpensItsPassword) {
  const auto nas = testing::key_of(2);
  auto sealed = seal_run_as_password(nas.public_key(), "sql", 3, "hunter2 ünïcode");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->machine, nas.public_key());
  EXPECT_EQ(sealed->account, "sql");
  EXPECT_EQ(sealed->version, 3u);
  EXPECT_EQ(outcome(open_run_as_password(nas, *sealed)), "hunter2 ünïcode");
  // Sealing twice gives other bytes: every sealing has a key of its own.
  EXPECT_NE(seal_run_as_password(nas.public_key(), "sql", 3, "hunter2 ünïcode")->sealed, sealed->sealed);

  // The wrong machine gets a text of its own, different from the one for changed data, since the
  // sealed password names the machine it is meant for.
  EXPECT_EQ(outcome(open_run_as_password(testing::key_of(3), *sealed)), "the password is sealed to another machine");
  // Account and version are bound to the sealed bytes. Changing either makes opening fail just as
  // a flipped bit does, so a password cannot be passed on as that of another account or as a newer
  // version.
  for (auto change : std::vector<std::function<void(proto::SealedPassword&)>>{
           [](auto& s) { s.version = 4; }, [](auto& s) { s.account = "web"; }, [](auto& s) { s.sealed[0] ^= 1; }}) {
    // Each change starts from a fresh copy, so one failure cannot hide behind another.
    auto changed = *sealed;
    change(changed);
    EXPECT_EQ(outcome(open_run_as_password(nas, changed)), "the sealed data was changed or is for another key");
  }
  // Both ends of the range are tested from outside, with 0 and 257, and the upper limit of 256 is
  // then shown to be allowed.
  EXPECT_EQ(outcome(seal_run_as_password(nas.public_key(), "sql", 1, "")),
            "the password must have 1 to 256 characters");
  EXPECT_EQ(outcome(seal_run_as_password(nas.public_key(), "sql", 1, std::string(257, 'p'))),
            "the password must have 1 to 256 characters");
  EXPECT_TRUE(seal_run_as_password(nas.public_key(), "sql", 1, std::string(256, 'p')));
  // 256 bytes of password and the tag stay within what the control plane keeps.
  EXPECT_LE(seal_run_as_password(nas.public_key(), "sql", 1, std::string(256, 'p'))->sealed.size(), 1088u);
}

}  // namespace
}  // namespace quorvel::mesh::rules
