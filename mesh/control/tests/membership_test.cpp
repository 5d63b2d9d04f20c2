// The membership file and completing a join against a real control server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/private_file.hpp"
#include "base/tests/log_capture.hpp"
#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/membership.hpp"
#include "p2p/node.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::info_of;
using quorvel::testing::WorldDevice;
using quorvel::testing::World;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  auto text = read_text_file(path);
  return text ? *text : std::string("<none>");
}

// Opening the stream empties a file that is already there, and the temporary closes it at the end
// of the statement, so the next call reads the whole new text.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The quotes in the network name and the # in the relay address would break a file written without
// proper quoting. fallback and own_routes keep their defaults, so tests can see them left out.
Membership sample() {
  Membership m;
  m.control = std::string(64, 'a');
  m.network = "office \"main\"";
  m.name = "desk";
  m.relays = {"https://r1.example/#key"};
  m.control_addrs = {{"https://r1.example/"}, {"127.0.0.1:4000"}};
  return m;
}

TEST(MembershipFile, ReadsBackWhatItWritesAndLeavesOutEmptyOptionalKeys) {
  TempDir dir;
  auto m = sample();
  // What an interrupted save could leave behind must neither stop the next save nor outlive it.
  write_text(dir / "control.toml.tmp", "left over");
  ASSERT_TRUE(save_membership(m, dir.path()));
  EXPECT_FALSE(fs::exists(dir / "control.toml.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "control.toml").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: reading and writing for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = file_text(dir / "control.toml");
  EXPECT_EQ(text.find("fallback"), std::string::npos) << text;
  EXPECT_EQ(text.find("own_routes"), std::string::npos) << text;
  auto loaded = load_membership(dir.path());
  // Two questions in one: whether the reading succeeded, and whether there was a membership to
  // read.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, m);

  m.fallback = {"https://fallback.example/"};
  m.own_routes = true;
  ASSERT_TRUE(save_membership(m, dir.path()));
  loaded = load_membership(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, m);

  // A folder that is not there yet is made private.
  const auto nested = dir / "state";
  ASSERT_TRUE(save_membership(m, nested));
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MembershipFile, ReadingTellsNoFileFromABadOne) {
  TempDir dir;
  auto none = load_membership(dir.path());
  ASSERT_TRUE(none);
  // A missing file is a success that holds nothing, so a caller can tell a device in no network
  // from one whose file is damaged.
  EXPECT_FALSE(*none);

  // control, network and name are the only keys a file must have; the lists come back empty and
  // own_routes false.
  write_text(dir / "control.toml", "control = \"c\"\nnetwork = \"n\"\nname = \"d\"\n");
  auto bare = load_membership(dir.path());
  ASSERT_TRUE(bare && *bare);
  EXPECT_TRUE((*bare)->relays.empty() && (*bare)->fallback.empty() && (*bare)->control_addrs.direct.empty());
  EXPECT_FALSE((*bare)->own_routes);

  const std::string path = (dir / "control.toml").string();
  // The first three texts each lack one required key, the fourth has a string that is not closed,
  // and the last gives a number where text belongs.
  for (const std::string text : {"network = \"n\"\nname = \"d\"\n", "control = \"c\"\nname = \"d\"\n",
                                 "control = \"c\"\nnetwork = \"n\"\n", "control = \"c\nnetwork", "control = 5\n"}) {
    write_text(dir / "control.toml", text);
    auto bad = load_membership(dir.path());
    ASSERT_FALSE(bad) << text;
    // rfind with position 0 matches only at the start, so this asks whether the error begins with
    // the file's path, whatever the parser says after it.
    EXPECT_EQ(bad.error().text().rfind("parsing " + path + ": ", 0), 0u) << bad.error().text();
  }
}

// A key the file does not know is named with its line: in the error where
// it leaves a field missing, in a warning where the file still reads.
TEST(MembershipFile, AKeyThatIsNoFieldIsNamedWithItsLine) {
  TempDir dir;
  const std::string path = (dir / "control.toml").string();
  write_text(dir / "control.toml", "control = \"c\"\nnetwrk = \"n\"\nname = \"d\"\n");
  auto misspelt = load_membership(dir.path());
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().text(),
            "parsing " + path + ": missing field `network` (unknown key `netwrk` at line 2)");

  quorvel::testing::LogCapture log("quorvel_mesh::membership", "warn");
  ASSERT_TRUE(log.ok());
  write_text(dir / "control.toml",
             "control = \"c\"\nnetwork = \"n\"\nname = \"d\"\ncolour = 1\n\n[control_addrs]\nrelays = []\n"
             "direct = []\nwhere = \"x\"\n");
  auto extra = load_membership(dir.path());
  ASSERT_TRUE(extra && *extra) << (extra ? "" : extra.error().text());
  EXPECT_EQ(log.count(path + ": unknown key `colour` at line 4, unknown key `control_addrs.where` at line 9"), 1u);
  // The same unchanged file is read again, and the count of warnings must stay at 1.
  ASSERT_TRUE(load_membership(dir.path()));
  EXPECT_EQ(log.count("unknown key"), 1u) << "told once, not at every reading";
}

TEST(MembershipFile, OwnRoutesIsStoredOnlyInAMembershipThatDiffers) {
  struct Case {
    const char* what;
    std::optional<bool> before;  // none: no file
    bool wanted;
    std::optional<bool> after;
    bool rewritten;
  };
  // Without a membership the call succeeds and creates no file. An equal value leaves the file
  // untouched, and only a differing one has it written anew.
  const std::vector<Case> cases = {
      {"no membership", std::nullopt, true, std::nullopt, false},
      {"equal value", true, true, true, false},
      {"equal false", false, false, false, false},
      {"changed on", false, true, true, true},
      {"changed off", true, false, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) {
      auto m = sample();
      m.own_routes = *c.before;
      ASSERT_TRUE(save_membership(m, dir.path()));
      // Marks the file so that a rewrite shows.
      std::ofstream(dir / "control.toml", std::ios::app) << "# kept\n";
    }
    ASSERT_TRUE(store_own_routes(dir.path(), c.wanted)) << c.what;
    auto loaded = load_membership(dir.path());
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(loaded->has_value(), c.after.has_value()) << c.what;
    if (*loaded) {
      EXPECT_EQ((*loaded)->own_routes, *c.after) << c.what;
    }
    if (c.before) {
      // The left side is true when the mark is gone, that is, when the file was rewritten.
      EXPECT_EQ(file_text(dir / "control.toml").find("# kept") == std::string::npos, c.rewritten) << c.what;
    }
  }

  // A file that does not parse is an error here and does not count as having no membership.
  TempDir broken;
  write_text(broken / "control.toml", "name =");
  EXPECT_FALSE(store_own_routes(broken.path(), true));
}

TEST(MembershipFile, PostQuantumOnlyFlagIsKeptForTheProcessAndInTheMembership) {
  TempDir empty, member;
  // The state belongs to the process and not to a folder, so what an earlier test left must be
  // cleared first.
  p2p::forget_pq_only();
  save_pq_only_flag(true, empty.path());
  // The state reads 2 for on, 1 for off and 0 when nothing has been set.
  EXPECT_EQ(p2p::pq_only_state(), 2);
  // With no membership in the folder the flag lives in the process alone: saving it must not
  // create a file that would look like a joined network.
  EXPECT_FALSE(fs::exists(empty / "control.toml"));

  ASSERT_TRUE(save_membership(sample(), member.path()));
  save_pq_only_flag(true, member.path());
  // In the file the flag is kept as own_routes, which sample() leaves false.
  EXPECT_TRUE((*load_membership(member.path()))->own_routes);
  // Without a folder only the process state changes, so the membership saved before still says
  // true below.
  save_pq_only_flag(false, std::nullopt);
  EXPECT_EQ(p2p::pq_only_state(), 1);
  EXPECT_TRUE((*load_membership(member.path()))->own_routes);

  // Leaving the network (the file removed) forgets the state.
  ASSERT_TRUE(remove_membership(member.path()));
  // The file is already gone the second time; removing it again is still a success.
  ASSERT_TRUE(remove_membership(member.path()));
  EXPECT_EQ(p2p::pq_only_state(), 0);
}

TEST(JoinNetwork, ClaimPlaceFollowsKindAndHostName) {
  struct Case {
    proto::DeviceKind kind;
    std::string host;
    proto::Place place;
  };
  // The kind outweighs the host name: office-network makes a Client a Service but leaves an Agent
  // a Machine. The bare name network is not enough and gives App.
  const std::vector<Case> cases = {
      {proto::DeviceKind::Client, "office-network", proto::Place::Service},
      {proto::DeviceKind::Agent, "office-network", proto::Place::Machine},
      {proto::DeviceKind::Client, "laptop", proto::Place::App},
      {proto::DeviceKind::Client, "network", proto::Place::App},
  };
  for (const auto& c : cases) {
    proto::Device d;
    d.kind = c.kind;
    d.info.hostname = c.host;
    EXPECT_EQ(claim_place(d), c.place) << c.host;
  }
}

// The answer of a Join with this ticket, as the sign-in flow hands it on.
Task<Result<proto::ControlAnswer>> ask_join(WorldDevice& device, const proto::JoinTicket& ticket, std::string host) {
  device.ticket = ticket;
  // Named so that the request lives in the coroutine's frame until the answer has come back.
  const proto::ControlRequestKind join = proto::control_request::Join{ticket.key, info_of(std::move(host))};
  co_return co_await device.ask(join);
}

// Leaves the key behind: the Join request has carried it already, and join_network needs only whom
// the ticket names, where to reach it and what it trusts.
TicketControl control_of(const proto::JoinTicket& ticket) {
  return TicketControl{ticket.control, ticket.control_addrs, ticket.trust};
}

TEST(JoinNetwork, AJoinWritesTheMembershipAndARejoinKeepsOwnRoutes) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice desk = s.device();
    TempDir state;
    const auto ticket = s.ticket(proto::DeviceKind::Client, proto::Role::Member);

    auto answer = co_await ask_join(desk, ticket, "desk");
    CO_ASSERT_TRUE(answer);
    auto joined = co_await join_network(*answer, control_of(ticket), state.path(), desk.endpoint);
    CO_ASSERT_TRUE(joined);
    EXPECT_EQ(joined->network, s.network);
    EXPECT_EQ(joined->device.name, "desk");
    EXPECT_EQ(joined->device.id, desk.endpoint->id());

    struct stat st{};
    CO_ASSERT_EQ(::stat((state / "control.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto m = load_membership(state.path());
    CO_ASSERT_TRUE(m && *m);
    // The ID is stored as hex text, so the binary one has to be converted before comparing.
    EXPECT_EQ((*m)->control, crypto::to_hex(s.control_id()));
    EXPECT_EQ((*m)->network, s.network);
    EXPECT_EQ((*m)->name, "desk");
    EXPECT_EQ((*m)->control_addrs, ticket.control_addrs);
    EXPECT_FALSE((*m)->own_routes);

    // The same control plane again keeps own_routes; another starts without it.
    CO_ASSERT_TRUE(store_own_routes(state.path(), true));
    const auto second_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    auto again = co_await ask_join(desk, second_key, "desk");
    CO_ASSERT_TRUE(again);
    // The first ticket's control part serves again, since the control ID, which decides whether
    // own_routes is kept, is the same for these tickets.
    CO_ASSERT_TRUE(co_await join_network(*again, control_of(ticket), state.path(), desk.endpoint));
    EXPECT_TRUE((*load_membership(state.path()))->own_routes);
    // Makes the file look like a membership of another control plane. Only control changes and
    // own_routes stays true, so its loss after the next join can come only from the differing ID.
    auto other = **load_membership(state.path());
    other.control = std::string(64, 'b');
    CO_ASSERT_TRUE(save_membership(other, state.path()));
    const auto third_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    auto third = co_await ask_join(desk, third_key, "desk");
    CO_ASSERT_TRUE(third);
    CO_ASSERT_TRUE(co_await join_network(*third, control_of(ticket), state.path(), desk.endpoint));
    // Looks at the text because a loaded false would not show whether the key was left out or
    // written as false.
    EXPECT_EQ(file_text(state / "control.toml").find("own_routes"), std::string::npos);
    co_await s.stop();
  });
}

TEST(JoinNetwork, ARefusedOrWrongAnswerWritesNothing) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice stranger = s.device();
    TempDir state;
    auto ticket = s.ticket_with("qvk-000000000000000000000000000000000000000000000000");

    // The control plane's refusal is an error of its own kind, its text the message alone.
    auto refused = co_await ask_join(stranger, ticket, "pc");
    CO_ASSERT_FALSE(refused);
    const auto* refusal = control_refusal(refused.error());
    CO_ASSERT_TRUE(refusal);
    EXPECT_EQ(refused.error().text(), refusal->message);
    // Wrapping the error in more context must not hide the refusal, since callers look at its code
    // after adding their own words.
    EXPECT_EQ(control_refusal(refused.error().context("joining"))->code, refusal->code);

    struct Case {
      proto::ControlAnswer answer;
      proto::EndpointId control;
      std::string text;
    };
    const proto::ControlError no{proto::ControlErrorCode::InvalidKey, "that join key is not valid"};
    // An error answer, an answer of the wrong kind, and one of the right kind with a control ID
    // that is no valid key. The last shows that the ID is checked before the file is written.
    const std::vector<Case> cases = {
        {proto::control_answer::Error{no}, s.control_id(), "that join key is not valid"},
        {proto::control_answer::Noted{}, s.control_id(), "unexpected response: Noted"},
        {proto::control_answer::Joined{}, proto::EndpointId{}, "invalid control plane ID: not an ed25519 public key"},
    };
    for (const auto& c : cases) {
      TicketControl control{c.control, ticket.control_addrs, std::nullopt};
      auto joined = co_await join_network(c.answer, control, state.path(), stranger.endpoint);
      CO_ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().text().rfind(c.text, 0), 0u) << joined.error().text();
      // The cases share one folder, so a file written by any of them would be noticed at once.
      EXPECT_FALSE(fs::exists(state / "control.toml"));
    }
    co_await s.stop();
  });
}

TEST(JoinNetwork, AKeeperThatCannotTakeTheJoinPutsTheOldFileBack) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    // Runs without and with an earlier membership: putting things back means no file in the first
    // case and the old text in the second.
    for (const bool earlier : {false, true}) {
      WorldDevice device = s.device();
      TempDir state;
      // The keeper cannot save its rules where a folder with contents is in the way.
      fs::create_directories(state / "signed_rules" / "in-the-way");
      if (earlier) CO_ASSERT_TRUE(save_membership(sample(), state.path()));
      const std::string before = file_text(state / "control.toml");

      const auto ticket = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
      auto answer = co_await ask_join(device, ticket, "nas");
      CO_ASSERT_TRUE(answer);
      // The control server has accepted the device by now, so the failure comes from the device's
      // own folder.
      auto joined = co_await join_network(*answer, control_of(ticket), state.path(), device.endpoint);
      EXPECT_FALSE(joined) << earlier;
      EXPECT_EQ(fs::exists(state / "control.toml"), earlier);
      EXPECT_EQ(file_text(state / "control.toml"), before);
    }
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
