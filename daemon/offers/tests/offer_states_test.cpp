// What became of this machine's subnet and exit offers, from the state
// directory alone: the membership, signed rules kept by the keeper, and the
// answer files the running daemon writes.
#include <gtest/gtest.h>

#include <fstream>

#include "base/private_file.hpp"
#include "crypto/encoding.hpp"
#include "daemon/offers/exit_offer.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "daemon/state_files.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
using mesh::rules::testing::Network;

// The result of the parse is dereferenced unchecked, so the text must be a valid network, as the
// literals here are.
proto::Subnet net(std::string_view text) { return *proto::Subnet::parse(text); }

// Flattens each pair into one line, network first, so that a whole answer compares with a list of
// strings. A failed read counts as a test failure and gives an empty list.
std::vector<std::string> states_of(const fs::path& dir, const std::vector<proto::Subnet>& offered) {
  auto states = subnet_offer_states(dir, offered);
  EXPECT_TRUE(states) << states.error().text();
  std::vector<std::string> out;
  if (states)
    for (const auto& [subnet, text] : *states) out.push_back(subnet.to_string() + " " + text);
  return out;
}

// A machine of a network: its key, membership and, when given, the
// network's signed rules with the version that `edit` makes.
struct Member {
  testing::TempDir dir;
  Network network;

  // Leaves the machine in a network but with no signed rules: those come with the first `sign`.
  // Until then the states say that the rules are not signed.
  explicit Member(const crypto::SecretKey& device) {
    EXPECT_TRUE(write_private_file(dir.path / "device.key", device.seed()));
    mesh::Membership m;
    m.control = crypto::to_hex(network.admin.public_key());
    m.network = crypto::to_hex(network.rules.document.id);
    m.name = "nas";
    EXPECT_TRUE(mesh::save_membership(m, dir.path));
  }
  // The network's first version alone, or with the version that `edit` makes.
  void sign(const crypto::SecretKey& device) { keep(held_versions(), device); }
  // Adds one version on top of those in `network.rules` and hands the keeper the whole chain.
  // `edit` changes the draft of that next version.
  template <class Edit>
  void sign(Edit edit, const crypto::SecretKey& device) {
    auto state = held_versions();
    mesh::rules::testing::append(state, network.next(edit, mesh::rules::testing::t0 + 1000));
    keep(state, device);
  }
  proto::TrustState held_versions() const {
    return mesh::rules::testing::as_trust_state(
        {network.rules.headers, network.rules.document_bytes, network.rules.directory_bytes, {}});
  }
  // The keeper is found by device key, network id and state directory. The functions under test
  // get the directory alone, so `device` must be the key the constructor wrote there, or they
  // would look for the rules of another machine.
  void keep(const proto::TrustState& state, const crypto::SecretKey& device) {
    auto keeper = mesh::rules::shared_keeper(device.public_key(), network.rules.document.id, dir.path);
    auto accepted = mesh::rules::keeper_accept_versions(*keeper, state);
    EXPECT_TRUE(accepted) << accepted.error().text();
    // The next edit builds on the version the keeper holds now.
    if (auto held = mesh::rules::keeper_rules(*keeper)) network.rules = *held;
  }
};

// Walks one machine through the stages in order: no network, unsigned rules, signed rules without
// an answer, then an answer. Each stage builds on the files the previous one left.
TEST(OfferStates, SubnetsFollowTheMembershipTheRulesAndTheRefusals) {
  // The /25 lies inside the /24 that gets approved below: an approval counts for exactly the
  // network it names, not for a smaller one within it.
  const std::vector<proto::Subnet> offered{net("10.0.0.0/24"), net("10.0.0.0/25"), net("192.168.5.0/24"),
                                           net("192.168.6.0/24")};
  {
    testing::TempDir alone;
    EXPECT_EQ(states_of(alone.path, offered).front(), "10.0.0.0/24 not in use: this machine is in no network");
    // Asking for the states only reads: it must not give a machine without a network a key.
    EXPECT_FALSE(fs::exists(alone.path / "device.key"));
  }
  Network keys;
  Member machine(keys.nas);
  EXPECT_EQ(states_of(machine.dir.path, offered).front(),
            "10.0.0.0/24 not in use: the rules of the network are not signed (an admin can turn that on)");
  machine.sign(
      [&](mesh::rules::Draft& d) {
        // The approval takes its id from the document's running counter and names the machine by
        // its public key.
        d.document.subnets.approved.push_back({d.document.next++, keys.nas.public_key(), net("10.0.0.0/24")});
      },
      keys.nas);
  EXPECT_EQ(states_of(machine.dir.path, offered),
            (std::vector<std::string>{
                "10.0.0.0/24 approved", "10.0.0.0/25 not sent yet: is the agent running, and the control plane there?",
                "192.168.5.0/24 not sent yet: is the agent running, and the control plane there?",
                "192.168.6.0/24 not sent yet: is the agent running, and the control plane there?"}));
  ASSERT_TRUE(write_subnet_list(machine.dir.path, subnet_refused_file, subnet_refused_header,
                                {net("10.0.0.0/24"), net("192.168.5.0/24")}));
  EXPECT_EQ(states_of(machine.dir.path, offered),
            (std::vector<std::string>{"10.0.0.0/24 approved", "10.0.0.0/25 waits for an admin",
                                      "192.168.5.0/24 an admin said no", "192.168.6.0/24 waits for an admin"}));
  EXPECT_TRUE(states_of(machine.dir.path, {}).empty());
}

TEST(OfferStates, TheExitOfferFollowsTheRulesThenTheAnswers) {
  Network keys;
  Member machine(keys.nas);
  const fs::path dir = machine.dir.path;
  EXPECT_EQ(*describe_exit_offer(dir), "this machine is not an exit: `quorveld exit offer` offers it");
  fs::create_directory(dir / "exit_offer");
  EXPECT_EQ(*describe_exit_offer(dir), "this machine is not an exit: `quorveld exit offer` offers it")
      << "a folder is no offer";
  // The folder has the name of the offer file, so it must go before `offer_exit` can write there.
  fs::remove(dir / "exit_offer");
  ASSERT_TRUE(offer_exit(dir));
  EXPECT_EQ(*describe_exit_offer(dir),
            "offered, and not in use: the rules of the network are not signed (an admin can turn that on)");
  machine.sign(keys.nas);
  EXPECT_EQ(*describe_exit_offer(dir), "offered, and not sent yet: is the agent running, and the control plane there?");
  // The marker is empty: its presence alone is the answer.
  std::ofstream(dir / "exit_known");
  EXPECT_EQ(*describe_exit_offer(dir), "offered, and waits for an admin");
  // `exit_known` is still there, so with both markers present the refusal wins.
  std::ofstream(dir / "exit_refused");
  EXPECT_EQ(*describe_exit_offer(dir), "offered, and an admin said no");
  // Both markers stay in place, so this shows that an approval in the signed rules outranks them.
  machine.sign(
      [&](mesh::rules::Draft& d) {
        d.document.exits.approved.push_back({d.document.next++, keys.nas.public_key()});
      },
      keys.nas);
  EXPECT_EQ(*describe_exit_offer(dir), "offered and approved: devices that a rule names leave through it");

  // Without its membership the machine is in no network, even though the approving rules and the
  // markers are still in the directory.
  fs::remove(dir / "control.toml");
  EXPECT_EQ(*describe_exit_offer(dir), "offered, and not in use: this machine is in no network");
  forget_exit_answers(dir);
  EXPECT_FALSE(fs::exists(dir / "exit_known") || fs::exists(dir / "exit_refused"));
}

TEST(OfferStates, TheOfferFilesReadAsPeopleWriteThem) {
  testing::TempDir dir;
  // A trailing comment, a carriage return, a blank line and a repeated network: the four lines
  // with text give two networks, in the order of the file.
  std::ofstream(dir.path / "subnet_offers") << "10.1.0.0/16   # the office\r\n\n# only a comment\n10.1.0.0/16\n"
                                               "fd00::/64\n";
  EXPECT_EQ(*read_subnet_list(dir.path, subnet_offers_file),
            (std::vector<proto::Subnet>{net("10.1.0.0/16"), net("fd00::/64")}));
  // Appended after the good lines: one bad line fails the whole read, and the error names the file
  // and the text.
  std::ofstream(dir.path / "subnet_offers", std::ios::app) << "10.1.0.0/x\n";
  const auto bad = read_subnet_list(dir.path, subnet_offers_file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "in " + (dir.path / "subnet_offers").string() +
                                    ": 10.1.0.0/x is not a network; its length is a number, as in 192.168.1.0/24");
  // Adding to a list that cannot be read fails too.
  EXPECT_FALSE(offer_subnet(dir.path, net("10.2.0.0/16")));

  fs::remove(dir.path / "subnet_offers");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(offer_subnet(dir.path, net("10." + std::to_string(i) + ".0.0/16")));
  const auto full = offer_subnet(dir.path, net("10.99.0.0/16"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "a machine can offer at most 32 networks");
  // Withdrawing a network that is not offered succeeds and answers false: nothing was removed.
  EXPECT_FALSE(*withdraw_subnet(dir.path, net("10.99.0.0/16")));
  EXPECT_FALSE(read_refused_subnets(dir.path)) << "nothing was sent yet";
}

}  // namespace
}  // namespace quorvel::daemon
