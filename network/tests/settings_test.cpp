// The service's settings as files and texts: the exit file, the exit choice
// through the pipe, the --allow numbers and the command line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"
#include "network/cli.hpp"
#include "network/flag_files.hpp"
#include "ip/local_listener.hpp"
#include "ip/service_logging.hpp"
#include "network/tests/service_fixture.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using testing::block;
using testing::RunningService;
using testing::ServiceFolder;

// The first line of the exit file holds the choice and the second may hold the word lan. Each case
// writes its text into a folder of its own and loads it back, so no case sees what another left
// there.
TEST(ExitFile, ReadsTheChoiceAndTheLanLineAndFallsBackToOff) {
  struct Case {
    const char* text;  // null: no exit file
    bool exit_on_marker;
    // In order: the choice, whether the local network stays reachable by the lan line, and whether
    // the exit-on marker is there. The last comes from the marker file and not from the text.
    ExitSetting expected;
  };
  // The first line is trimmed and a carriage return before the line end is dropped, but the second
  // line must be exactly lan: "LAN" and "lan " both count as no. A first line that names no valid
  // choice, such as "Laptop" or "tag:exits", gives off and still keeps a good lan line. The byte
  // \xff spoils the whole file, so even the valid "any" before it reads as off.
  const std::vector<Case> cases = {
      {"  any \nlan\n", false, {ExitAny{}, true, false}},
      {"laptop-2\r\nlan\r\n", false, {ExitMachine{"laptop-2"}, true, false}},
      {"device:laptop\nno-lan\n", false, {ExitMachine{"laptop"}, false, false}},
      {"Laptop\nlan", false, {ExitOff{}, true, false}},
      {"tag:exits\n", false, {ExitOff{}, false, false}},
      {"auto\nLAN\n", false, {ExitAny{}, false, false}},
      {"none\nlan \n", false, {ExitOff{}, false, false}},
      {"any\n\xff\n", false, {ExitOff{}, false, false}},
      {nullptr, true, {ExitOff{}, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    quorvel::testing::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the setting is loaded.
    if (c.text) std::ofstream(dir / "exit", std::ios::binary) << c.text;
    if (c.exit_on_marker) {
      ASSERT_TRUE(set_flag_file(dir.path(), exit_on_marker, true));
    }
    // With no exit file but a marker, the result is off with the marker reported, so the two are
    // read independently.
    EXPECT_EQ(load_exit_setting(dir.path()), c.expected);
  }
}

TEST(ExitFile, SavingOffKeepsAnExitOnMarker) {
  quorvel::testing::TempDir dir;
  // Saving a machine also sets the marker, although the third value passed in is false: that value
  // is a result of loading and does not steer the save.
  ASSERT_TRUE(save_exit_setting(dir.path(), {ExitMachine{"gw"}, false, false}));
  EXPECT_TRUE(marker_present(dir.path(), exit_on_marker));
  ASSERT_TRUE(save_exit_setting(dir.path(), {ExitOff{}, true, false}));
  std::ifstream in(dir / "exit");
  std::stringstream text;
  text << in.rdbuf();
  // The exact text matters, since the loader accepts the second line only when it is spelled this
  // way.
  EXPECT_EQ(text.str(), "off\nlan\n");
  EXPECT_TRUE(marker_present(dir.path(), exit_on_marker));
  // Off was saved with false as its third value and loads with true, because the marker from the
  // first save is still there.
  EXPECT_EQ(load_exit_setting(dir.path()), (ExitSetting{ExitOff{}, true, true}));
}

// The service runs with an empty state folder and so is in no network. A text is trimmed and its
// form is checked first: a bad name gets the name error, while a well-formed choice other than off
// is refused because the network is off.
TEST(ExitChoice, TheServiceAnswersEachTextWithTheChoiceOrWhyNot) {
  ServiceFolder folder;
  RunningService service(folder);
  const mesh::ServicePipe pipe = folder.client();
  const std::string off_first = "the private network is off; turn it on first";
  struct Case {
    const char* text;
    const char* exit;  // the reported choice, or null for a failure
    std::string error;
  };
  // "none" is another spelling of off and is reported as "off". Errors quote the trimmed text, so
  // " tag:exits " loses its spaces, and two spaces become an empty name, which leaves the message
  // starting with a blank.
  const std::vector<Case> cases = {
      {"off", "off", ""},
      {" none ", "off", ""},
      {"any", nullptr, off_first},
      {"auto", nullptr, off_first},
      {"laptop", nullptr, off_first},
      {"device:laptop", nullptr, off_first},
      {" tag:exits ", nullptr, "tag:exits is not the name of a machine; write the name, `any`, or `off`"},
      {"Laptop", nullptr, "Laptop is not the name of a machine; write the name, `any`, or `off`"},
      {"*", nullptr, "* is not the name of a machine; write the name, `any`, or `off`"},
      {"  ", nullptr, " is not the name of a machine; write the name, `any`, or `off`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = block(mesh::set_service_exit(pipe, c.text));
    if (c.exit) {
      // The answer has two layers: a failure carries an error, while a success may still be empty
      // when no service took the call. Both must be ruled out before the choice is read.
      ASSERT_TRUE(answer && *answer) << (answer ? "no service" : answer.error().text());
      EXPECT_EQ((*answer)->exit, c.exit);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error);
    }
  }
  // Neither the accepted off texts nor the refused choices may leave the marker behind.
  EXPECT_FALSE(folder.has("exit-on"));
}

// A user number is decimal digits that fit 32 bits: 4294967295 passes and 4294967296 does not. A
// leading plus and leading zeros are accepted, but a minus, spaces, trailing letters and lists are
// not.
TEST(AllowList, UserNumbers) {
  struct Case {
    const char* text;
    // Empty means the text must be refused; 0 is a valid number and so cannot stand for that.
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"1000", 1000},   {"+1000", 1000}, {"01000", 1000}, {"4294967295", 4294967295u}, {"0", 0},
      {"4294967296", {}}, {"-1", {}},     {"", {}},        {"+", {}},                   {"1000,1001", {}},
      {" 1000", {}},      {"10a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uid = ip::parse_user_number(c.text);
    if (c.uid) {
      ASSERT_TRUE(uid);
      EXPECT_EQ(*uid, *c.uid);
    } else {
      ASSERT_FALSE(uid);
      EXPECT_EQ(uid.error().text(), std::string(c.text) + " is not a user number");
    }
  }
}

// One bad entry refuses the whole list, even after a good one: "1000" is fine, "x1" is not, and no
// socket file appears.
TEST(AllowList, ABadNumberKeepsThePipeUnbound) {
  ServiceFolder folder;
  auto bound = block(ip::bind_local_pipe_for_users(folder.pipe(), {"1000", "x1"}));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "x1 is not a user number");
  EXPECT_FALSE(fs::exists(folder.pipe()));
}

// Parsing keeps the --allow values as plain texts, so "x", "-1" and an empty one get through here;
// they are turned into numbers when the pipe is bound. --state-dir is required except with
// --version, and --log-file may stand without a value.
TEST(CommandLine, OptionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: parsed
    std::vector<std::string> allow;
  };
  const std::vector<Case> cases = {
      {{"--state-dir", "/s", "--allow", "1000", "--allow", "x"}, -1, {"1000", "x"}},
      {{"--state-dir", "/s", "--service", "--log-file"}, -1, {}},
      {{"--state-dir", "/s", "--allow", "-1", "--allow", ""}, -1, {"-1", ""}},
      {{"--allow", "1000"}, 2, {}},
      {{"--state-dir", "/s", "--bogus"}, 2, {}},
      {{"--version"}, 0, {}},
  };
  for (const auto& c : cases) {
    // The leading colons are needed: inside this namespace, plain testing means
    // quorvel::network::testing and not GoogleTest.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    auto parsed = parse_network_cli(c.args, out, err);
    if (c.exit_code < 0) {
      ASSERT_TRUE(parsed.cli);
      EXPECT_EQ(parsed.cli->state_dir, "/s");
      EXPECT_EQ(parsed.cli->allow, c.allow);
    } else {
      EXPECT_FALSE(parsed.cli);
      EXPECT_EQ(parsed.exit_code, c.exit_code);
    }
  }
  std::ostringstream out, err;
  parse_network_cli({"--version"}, out, err);
  EXPECT_EQ(out.str(), "quorvel-network 0.5.0-beta (build 314)\n");
}

TEST(ServiceLog, ALogOverFourMebibytesIsMovedAsideAtStart) {
  struct Case {
    std::uintmax_t size;
    bool moved;
  };
  // The limit is 4 * 1024 * 1024 = 4194304 bytes. A log of exactly that size stays, and one byte
  // more moves it.
  for (const auto& c : {Case{4'194'304, false}, Case{4'194'305, true}}) {
    SCOPED_TRACE(c.size);
    quorvel::testing::TempDir dir;
    const fs::path log = dir / "network.log";
    // resize_file needs a file that exists, so one byte is written and the stream closed before
    // the file is stretched to the wanted size.
    std::ofstream(log).put('x');
    fs::resize_file(log, c.size);
    ip::init_service_logging(log);
    EXPECT_EQ(fs::exists(dir / "old.log"), c.moved);
    if (c.moved) {
      EXPECT_EQ(fs::file_size(dir / "old.log"), c.size);
    }
    // After a move a new, empty log takes the old path; otherwise the old content is kept and
    // nothing is added by the start itself.
    EXPECT_EQ(fs::file_size(log), c.moved ? 0 : c.size);
  }
  quorvel::testing::TempDir dir;
  ip::init_service_logging(dir / "missing" / "network.log");  // the log goes to standard error
  // A missing parent folder is not created for the log.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  ip::init_service_logging(std::nullopt);
}

// A join is needed when the service is in no network or in one other than ours. In ours, it is
// needed only when the service is on, reports a problem and has no map flag; being off is no
// reason to join again.
TEST(ServicePipeClient, WhenTheServiceMustJoin) {
  const auto ours = crypto::SecretKey::generate().public_key();
  const auto theirs = crypto::SecretKey::generate().public_key();
  auto status = [&](std::optional<crypto::EndpointId> control, bool on, bool map_flag, bool problem) {
    mesh::ServiceStatus s;
    // The status carries the control plane's id as text, so it is formatted here; left unset, it
    // means no network.
    if (control) s.control = crypto::format_endpoint_id(*control);
    s.on = on;
    s.map_flag = map_flag;
    if (problem) s.problem = "trouble";
    return s;
  };
  struct Case {
    const char* what;
    mesh::ServiceStatus status;
    bool needs;
  };
  const std::vector<Case> cases = {
      {"in no network", status(std::nullopt, false, false, false), true},
      {"in another network", status(theirs, true, true, false), true},
      {"in ours, off", status(ours, false, false, false), false},
      {"in ours, on with a problem and no map flag", status(ours, true, false, true), true},
      {"in ours, on with a problem and the map flag", status(ours, true, true, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh::service_needs_join(c.status, ours), c.needs) << c.what;
}

TEST(ServicePipeClient, HelperAnswersAndProofPipes) {
  EXPECT_EQ(mesh::helper_proof_pipe_path(ip::helper_pipe_path(), 42), "/run/quorvel-helper/pipe-42");
  // 0x2A is 42, the number expected back and the same one that ends the proof pipe's name above.
  const std::vector<std::uint8_t> prove = {0x05, 0x2A};
  auto answer = mesh::decode_helper_answer(prove);
  ASSERT_TRUE(answer);
  // std::get throws on a different alternative, so the kind is settled first.
  ASSERT_TRUE(std::holds_alternative<proto::helper_answer::ProveIdentity>(*answer));
  EXPECT_EQ(std::get<proto::helper_answer::ProveIdentity>(*answer).number, 42u);
  for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{0x06}, {0x04, 0x01, 0xFF}, {0x01}}) {
    EXPECT_FALSE(mesh::decode_helper_answer(bad));
  }
}

}  // namespace
}  // namespace quorvel::network
