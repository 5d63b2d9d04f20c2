// The caches a machine keeps of what its network said, read back at the next
// start: the allowed ports and the accounts for commands, with the refusals
// the accounts give on this system.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/allowed_ports.hpp"
#include "daemon/run/run_as_state.hpp"
#include "daemon/run/trust_state.hpp"
#include "mesh/rules/run_as.hpp"

namespace quorvel::daemon {
namespace {

// The file opens with the id of the control plane that gave the table, and loading compares that
// line with the id it is given. The right id gives the whole table back; any other gives nothing,
// so ports allowed by one network never count in another.
TEST(CacheFiles, AllowedPortsAreReadBackOnlyForTheirControlPlaneAndBadLinesAreSkipped) {
  quorvel::testing::TempDir dir;
  const auto control = crypto::SecretKey::generate().public_key();
  const auto a = crypto::SecretKey::generate().public_key();
  const auto b = crypto::SecretKey::generate().public_key();
  // Each pair is the first and last port of a range, both included. {22, 22} is written as 22,
  // {8000, 8100} as 8000-8100, and the full range {1, 65535} as the word all.
  const PortTable table{{a, {{22, 22}, {8000, 8100}}}, {b, {{1, 65535}}}};
  ASSERT_TRUE(write_control_ports(dir.path(), control, table));
  const std::string text = *read_text_file(dir / "control_ports");
  EXPECT_EQ(text, crypto::format_endpoint_id(control) + "\n" + control_ports_text(table));
  EXPECT_NE(text.find(crypto::format_endpoint_id(a) + " 22,8000-8100\n"), std::string::npos);
  EXPECT_NE(text.find(crypto::format_endpoint_id(b) + " all\n"), std::string::npos);
  EXPECT_EQ(load_control_ports(dir.path(), control), table);
  EXPECT_FALSE(load_control_ports(dir.path(), a)) << "the file of another control plane";

  // Three lines are bad in different places: one has no space between id and ports, one has an id
  // that does not parse, one has a word for a port. Only the last is good, and it must still be
  // read, so a bad line costs nothing but itself.
  const std::string lines = "no-space-here\n" + std::string(64, 'z') + " 22\n" + crypto::format_endpoint_id(a) +
                            " eighty\n" + crypto::format_endpoint_id(b) + " 443\n";
  EXPECT_EQ(parse_control_ports_lines(lines), (PortTable{{b, {{443, 443}}}}));
  // After this even the right control plane's id finds no table.
  forget_allowed_ports(dir.path());
  EXPECT_FALSE(load_control_ports(dir.path(), control));
}

TEST(CacheFiles, AccountsForCommandsThatCannotBeReadRefuseEveryCommand) {
  quorvel::testing::TempDir dir;
  // The state takes nothing from the folder by itself: the files below are read without touching
  // it, so it stays empty until set_control_run_as further down.
  RunAsState state;
  // Nothing kept yet: commands run as the agent's own account.
  EXPECT_EQ(read_run_as_file(dir.path()).delivery, Delivery{});
  // The arguments are the program and the account asked for. With neither, nothing stands in the
  // way; an account asked for by name needs a use that gives it, and an empty state has none.
  EXPECT_FALSE(state.refusal_text(std::nullopt, std::nullopt));
  EXPECT_EQ(state.refusal_text(std::nullopt, std::string("build")),
            "commands are refused: no use gives this machine the account build");

  // A record of its own that does not decode, or that is there and cannot
  // be read, is the unreadable one, and stays in place so that the next
  // start reads it the same way.
  EXPECT_EQ(encode_run_as_file(Delivery{}, {}), (std::vector<std::uint8_t>{0x00, 0x00, 0x00}));
  // The unreadable delivery has an encoding of its own, distinct from the empty one, so it can be
  // written and read back without turning into "nothing kept", which would let commands run.
  EXPECT_EQ(encode_run_as_file(unreadable_delivery(), {}), (std::vector<std::uint8_t>{0x01, 0xFF, 0x00, 0x00}));
  const auto office = encode_run_as_file(Delivery{}, {"office"});
  const struct {
    std::string what;
    // Bytes with a NUL in them are built with an explicit length below, since a plain literal
    // would stop at the first NUL.
    std::string bytes;  // a folder in the file's place when "/"
    Delivery read;
    std::vector<std::string> tags;
  } files[] = {
      {"no bytes", "", unreadable_delivery(), {}},
      {"cut short", "\x05\x01", unreadable_delivery(), {}},
      {"the empty record", std::string("\0\0\0", 3), Delivery{}, {}},
      {"the unreadable record", std::string("\x01\xFF\0\0", 4), unreadable_delivery(), {}},
      {"a record and more", std::string(office.begin(), office.end()) + "more", Delivery{}, {"office"}},
      {"a folder in its place", "/", unreadable_delivery(), {}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    // The case before may have left a file or a folder under this name; remove_all clears either,
    // so each case starts from nothing.
    std::filesystem::remove_all(dir / "run_as");
    if (f.bytes == "/") {
      std::filesystem::create_directory(dir / "run_as");
    } else {
      // An empty file is not the same as no file: no file reads as the empty delivery, while a
      // file of no bytes reads as the unreadable one and refuses commands.
      ASSERT_TRUE(write_private_file(dir / "run_as", std::string_view(f.bytes)));
    }
    // Two reads stand for two starts of the agent. The second would differ if the first had moved,
    // rewritten or removed what it found.
    for (int start = 0; start < 2; ++start) {
      const RunAsFile kept = read_run_as_file(dir.path());
      EXPECT_EQ(kept.delivery, f.read);
      EXPECT_EQ(kept.tags, f.tags);
    }
    if (f.bytes != "/") EXPECT_EQ(quorvel::testing::file_text(dir / "run_as"), f.bytes);
  }
  std::filesystem::remove_all(dir / "run_as");

  // The result says whether the delivery changed anything: true for the first, false when the same
  // one comes again.
  EXPECT_TRUE(state.set_control_run_as(unreadable_delivery(), {}));
  EXPECT_FALSE(state.set_control_run_as(unreadable_delivery(), {})) << "the same delivery changes nothing";
  // Even a plain program with no account asked for is refused now, unlike with the empty state
  // above.
  EXPECT_EQ(state.refusal_text(std::string("ls"), std::nullopt),
            "commands are refused: this machine was told a setting from a newer Quorvel, which this program cannot "
            "read; update the agent there");
  // The report carries the bare reason, without the opening words and the advice of the refusal,
  // and the time it was handed, here 42.
  const auto report = make_run_as_report(dir.path(), state.choice(), 42);
  EXPECT_EQ(report.problem, "this machine was told a setting from a newer Quorvel, which this program cannot read");
  EXPECT_EQ(report.time_ms, 42u);
}

// What an earlier build set aside as run_as.damaged goes back in place while
// it is the machine's current record, and never after a delivery, a leave, a
// removal or a new join: a stale one would refuse every command for good.
TEST(CacheFiles, ARecordAnEarlierBuildSetAsideComesBackOnlyWhileItIsTheCurrentOne) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // One byte of content keeps this delivery distinct from Delivery{}, so the cases can tell "the
  // new delivery was read" from "nothing is kept".
  const Delivery readable{{0x00}, {}};
  const struct {
    std::string what;
    // At -3600s control.toml is an hour older than the set-aside record, so the record belongs to
    // the present membership and comes back. At 3600s the membership is newer, so the record is
    // dropped.
    std::optional<std::chrono::seconds> membership_written;  // against the set-aside time; none: not a member
    std::function<void(const fs::path&)> then;               // what happens before the next start
    Delivery read;
  } cases[] = {
      {"set aside, nothing since", -3600s, {}, unreadable_delivery()},
      {"set aside, then joined again", 3600s, {}, Delivery{}},
      {"set aside, not a member", std::nullopt, {}, Delivery{}},
      {"a readable delivery after it, then removed", -3600s,
       [&](const fs::path& d) {
         // The write alone must dispose of the set-aside record. If it lay there still after the
         // removal, the next start would find no run_as file and bring the old refusal back.
         ASSERT_TRUE(write_run_as_file(d, readable, {}));
         forget_run_as_record(d);
       },
       Delivery{}},
      {"a readable delivery after it", -3600s,
       [&](const fs::path& d) { ASSERT_TRUE(write_run_as_file(d, readable, {})); }, readable},
      {"removed or left", -3600s, [](const fs::path& d) { forget_run_as_record(d); }, Delivery{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quorvel::testing::TempDir dir;
    ASSERT_TRUE(write_private_file(dir / "run_as.damaged", std::string_view("\x05\x01")));
    if (c.membership_written) {
      ASSERT_TRUE(write_private_file(dir / "control.toml", std::string_view("control = \"\"\n")));
      // The set-aside file was written a moment ago, so an hour either way outweighs the time
      // between the two writes. Without setting it, control.toml would count as the later file in
      // every case.
      const auto when = std::chrono::file_clock::now() + *c.membership_written;
      fs::last_write_time(dir / "control.toml", when);
    }
    if (c.then) c.then(dir.path());
    // The first read settles what becomes of the set-aside record; the second must give the same
    // answer from what the first left behind.
    for (int start = 0; start < 2; ++start) EXPECT_EQ(read_run_as_file(dir.path()).delivery, c.read) << start;
    EXPECT_FALSE(fs::exists(dir / "run_as.damaged"));
  }
}

// Encodes a policy with two fixed accounts, backup without a password and sql with one, and the
// uses of the caller. An account listed here is not yet given to a machine: a use must choose it.
std::vector<std::uint8_t> policy_of(std::vector<mesh::rules::RunAsUse> uses) {
  mesh::rules::RunAsPolicy policy;
  policy.accounts.push_back({"backup", proto::account_logon::WithoutPassword{"NT AUTHORITY\\NETWORK SERVICE"}, 0});
  policy.accounts.push_back({"sql", proto::account_logon::WithPassword{"CORP\\svc-sql"}, 4});
  policy.uses = std::move(uses);
  return mesh::rules::encode_run_as_part(policy);
}

TEST(CacheFiles, TheSignedRulesAccountsOverTheControlPlanesAndOnlyAccountsOfTheChoiceKeepTheirPasswords) {
  using namespace proto::run_as_scope;
  quorvel::testing::TempDir dir;
  const auto me = crypto::SecretKey::generate().public_key();
  RunAsState state;
  // Uses scoped to Machine{me} match only once the state knows its own id.
  state.set_run_as_machine(me);
  EXPECT_TRUE(state.set_control_run_as(Delivery{policy_of({{Tag{"db"}, {"sqlcmd"}, std::string("sql")}}), {}}, {"db"}));
  // A refusal of nullopt means that the command may run.
  struct Case {
    std::optional<std::string> program, wanted;
    std::optional<std::string> refusal;
  };
  // The accounts themselves cannot be used on this system, but the refusal names the one chosen,
  // which shows which use won.
  const std::string windows_only = "commands are refused: accounts for commands work on Windows machines only";
  // The quoted path matches the use for sqlcmd: folder, case and .EXE do not count. ls matches no
  // use and runs as the agent's account. sql may be asked for by name without a program, while
  // backup is in the policy but no use gives it.
  const std::vector<Case> from_control{
      {"ls", std::nullopt, std::nullopt},
      {" \"C:\\Tools\\SqlCmd.EXE\"", std::nullopt, windows_only + " (chosen: sql)"},
      {std::nullopt, "sql", windows_only + " (chosen: sql)"},
      {std::nullopt, "backup", "commands are refused: no use gives this machine the account backup"},
  };
  for (const auto& c : from_control)
    EXPECT_EQ(state.refusal_text(c.program, c.wanted), c.refusal) << c.program.value_or("-") << c.wanted.value_or("-");

  // The signed rules' part and tags take the place of the control plane's.
  EXPECT_TRUE(state.set_signed_run_as(
      SignedRunAs{policy_of({{All{}, {}, std::string("backup")}, {Tag{"db"}, {"sqlcmd"}, std::nullopt}}), {"web"}}));
  // The signed tags are only web, so the use for tag db is passed over, and the one for all
  // machines chooses backup.
  EXPECT_EQ(state.refusal_text(std::string("sqlcmd"), std::nullopt), windows_only + " (chosen: backup)")
      << "without the tag db in the signed rules";
  // A use without an account is a choice too: db says sql, web says no account, and the two
  // conflict rather than one winning by order.
  EXPECT_TRUE(state.set_signed_run_as(SignedRunAs{
      policy_of(
          {{All{}, {}, std::string("backup")}, {Tag{"db"}, {}, std::string("sql")}, {Tag{"web"}, {}, std::nullopt}}),
      {"db", "web"}}));
  EXPECT_EQ(state.refusal_text(std::string("ls"), std::nullopt),
            "commands are refused: tag:db and tag:web choose different accounts");

  // Password files of accounts the choice does not give are removed.
  EXPECT_TRUE(state.set_signed_run_as(SignedRunAs{policy_of({{Machine{me}, {}, std::string("sql")}}), {}}));
  // One file for each situation: sql is chosen, backup is in the policy but not chosen, and old is
  // unknown to the policy.
  std::filesystem::create_directories(dir / "run-as-passwords");
  for (const char* name : {"sql", "backup", "old"})
    ASSERT_TRUE(write_private_file(dir / "run-as-passwords" / name, std::string_view("x")));
  // Making the report is also what removes the password files, so the folder is listed only
  // afterwards.
  const auto report = make_run_as_report(dir.path(), state.choice(), 7);
  EXPECT_FALSE(report.problem);
  ASSERT_EQ(report.accounts.size(), 1u);
  EXPECT_EQ(report.accounts[0],
            (proto::AccountState{"sql", 0, std::string("accounts for commands work on Windows machines only")}));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "run-as-passwords"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sql"});
  // Without a state folder the account's problem is the missing folder, not the system, so that is
  // what gets reported first.
  EXPECT_EQ(make_run_as_report(std::nullopt, state.choice(), 7).accounts.at(0).problem,
            std::optional<std::string>("the agent has no folder"));
}

// A pass whose report breaks off (its job threw) says so, keeps the last
// report, and the next change is checked all the same.
TEST(CacheFiles, ACheckOfTheAccountsThatBreaksOffIsLoggedAndTheNextChangeIsCheckedAgain) {
  quorvel::testing::TempDir dir;
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  ASSERT_TRUE(init_logging("error,quorveld::run_as=warn",
                           {.to_stderr = false, .show_event = [&](std::string_view target, std::string_view text) {
                              std::lock_guard lock(logged_mutex);
                              if (target == run_as_log_target) logged.emplace_back(text);
                              return false;
                            }}));
  auto trust = std::make_shared<Trust>(std::set<proto::EndpointId>{});
  std::atomic<int> passes = 0;
  auto make = [&](const std::optional<std::filesystem::path>& state_dir, const Result<RunAsChoice>& choice,
                  std::uint64_t now_ms) {
    // Only the first pass throws; later ones make the real report.
    if (passes++ == 0) throw std::runtime_error("out of memory");
    return make_run_as_report(state_dir, choice, now_ms);
  };
  boost::asio::io_context io;
  std::atomic<bool> ended = false;
  // The handler runs if the task returns or throws, so ended staying false shows that the check
  // outlived the failed pass.
  boost::asio::co_spawn(io, check_run_as_accounts(dir.path(), trust, make), [&](std::exception_ptr) { ended = true; });
  auto run_until = [&](auto done) {
    // Runs the loop in slices of 10 ms, at most 300 of them, about three seconds, and stops as
    // soon as the condition holds.
    for (int i = 0; i < 300 && !done(); ++i) io.run_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_TRUE(run_until([&] {
    std::lock_guard lock(logged_mutex);
    return std::find(logged.begin(), logged.end(), "checking the accounts for commands failed: out of memory") !=
           logged.end();
  }));
  EXPECT_FALSE(trust->run_as().report().get()) << "no report came of the pass";
  // This change is what sets off the second pass.
  EXPECT_TRUE(trust->run_as().set_control_run_as(unreadable_delivery(), {}));
  EXPECT_TRUE(run_until([&] { return trust->run_as().report().get().has_value(); })) << "the task ended";
  EXPECT_FALSE(ended);
  // The logging set up above calls back into locals of this test, so it is replaced before they go
  // away.
  ASSERT_TRUE(init_logging("error"));
}

}  // namespace
}  // namespace quorvel::daemon
