// `quorveld join` as a process against a real control server on loopback:
// the membership file it writes, the device the control server lists, the
// ticket read from standard input, and the tickets it refuses unasked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "base/runtime.hpp"
#include "control/cli/tests/program.hpp"
#include "control/world/world.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Ran;
using quorvel::testing::World;

struct Machine {
  testing::TempDir dir;
  fs::path state = dir.path / "state";

  Ran run(std::vector<std::string> args, const fs::path& input = "/dev/null") {
    args.insert(args.begin(), {"--state-dir", state.string()});
    return quorvel::testing::run(dir.path, std::move(args), {{"QUORVEL_DEVICE_NAME", "build-box"}}, "quorveld", input);
  }
  // g++ 12 cannot keep a braced list alive across a co_await: the words
  // come one by one.
  Task<Ran> join(std::string a, std::string b = "", fs::path input = "/dev/null") {
    std::vector<std::string> args{std::move(a)};
    if (!b.empty()) args.push_back(std::move(b));
    co_return co_await run_blocking([&] { return run(std::move(args), input); });
  }
};

const proto::Device* listed(World& world, const std::string& id_hex) {
  static std::vector<proto::Device> devices;
  devices = world.stored_devices();
  for (const auto& d : devices)
    if (crypto::format_endpoint_id(d.id) == id_hex) return &d;
  return nullptr;
}

TEST(JoinCommand, AMachineTicketMakesTheMembershipAndTheControlServerListsTheMachine) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Machine machine;
    const std::string ticket = mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Agent, proto::Role::Member));

    const Ran joined = co_await machine.join("join", ticket);
    EXPECT_EQ(joined.status, 0) << joined.err;
    // The network's id would name nothing people know.
    EXPECT_TRUE(joined.out.starts_with("joined the network as build-box\n")) << joined.out;
    // The agent of this folder, not the person's own.
    const std::string folder = "--state-dir " + machine.state.string() + " ";
    EXPECT_TRUE(joined.out.ends_with("start the agent with `quorveld " + folder + "run`, or keep it running with "
                                     "`quorveld " + folder + "service install` (restart a running agent to apply)\n"))
        << joined.out;

    const fs::path membership = machine.state / "control.toml";
    struct stat st {};
    EXPECT_EQ(::stat(membership.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(machine.state / "control.toml.tmp"));
    EXPECT_NE(quorvel::testing::file_text(membership).find(crypto::format_endpoint_id(world.control_id())),
              std::string::npos);

    const Ran id = co_await machine.join("id");
    EXPECT_EQ(id.err, "") << "no network map is cached yet";
    const proto::Device* device = listed(world, id.out.substr(0, 64));
    EXPECT_TRUE(device != nullptr);
    if (device) {
      EXPECT_EQ(device->name, "build-box");
      EXPECT_EQ(device->kind, proto::DeviceKind::Agent);
    }

    const Ran trust = co_await machine.join("trust");
    EXPECT_NE(trust.out.find("the network's rules are not signed"), std::string::npos) << trust.out << trust.err;
    const Ran left = co_await machine.join("leave");
    EXPECT_EQ(left.status, 0) << left.err;
    EXPECT_FALSE(fs::exists(membership));
    EXPECT_TRUE(fs::exists(machine.state / "device.key"));

    // The secret need not stand in the process list: "-" reads it from standard input.
    Machine second;
    fs::create_directories(second.dir.path);
    const fs::path input = second.dir.path / "ticket";
    std::ofstream(input) << "  "
                         << mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Agent, proto::Role::Member))
                         << "\n";
    const Ran from_stdin = co_await second.join("join", "-", input);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_TRUE(fs::exists(second.state / "control.toml"));

    // A used single-use key is refused by the control server; nothing is written.
    Machine third;
    const Ran refused = co_await third.join("join", ticket);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
    EXPECT_FALSE(fs::exists(third.state / "control.toml"));
    co_await world.stop();
  });
}

// Where the network's signed rules give its name, the join says that name,
// not the network's id.
TEST(JoinCommand, AJoinToANetworkWithSignedRulesNamesTheNetwork) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    world.add_person("alice@example.com", proto::Role::Admin);
    const auto admin = co_await world.join_app("alice@example.com", "laptop");
    // Made before the rules are signed: the control plane makes no keys after.
    const std::string ticket = mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Agent, proto::Role::Member));
    co_await world.sign(admin);
    Machine machine;
    const Ran joined = co_await machine.join("join", ticket);
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(joined.out.starts_with("joined network \"office\" as build-box\n")) << joined.out;
    co_await world.stop();
  });
}

// The control server spends a single-use key when it enrols the machine;
// a join that could not save the membership afterwards (here a folder
// where the temporary file goes) is repeated with the same ticket and
// device key, and that ticket still enrols no other device.
TEST(JoinCommand, AJoinThatCouldNotSaveItsMembershipIsRepeatedWithTheSameTicket) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Machine machine;
    const std::string ticket = mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Agent, proto::Role::Member));
    const fs::path blocker = machine.state / "control.toml.tmp";
    fs::create_directories(blocker / "in-the-way");
    fs::permissions(machine.state, fs::perms::owner_all);

    const Ran failed = co_await machine.join("join", ticket);
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_FALSE(fs::exists(machine.state / "control.toml"));

    fs::remove_all(blocker);
    const Ran again = co_await machine.join("join", ticket);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("joined the network as build-box\n")) << again.out;
    EXPECT_TRUE(fs::exists(machine.state / "control.toml"));
    const Ran id = co_await machine.join("id");
    std::size_t listed_times = 0;
    for (const auto& d : world.stored_devices())
      if (crypto::format_endpoint_id(d.id) == id.out.substr(0, 64)) ++listed_times;
    EXPECT_EQ(listed_times, 1u);

    Machine other;
    const Ran refused = co_await other.join("join", ticket);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("join key is invalid, already used or expired"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(other.state / "control.toml"));
    co_await world.stop();
  });
}

// A machine's folder on a disk that is full: the join says why it failed,
// and once there is room again the same ticket joins the machine, which
// the control server then lists once; so too when the machine had made its
// device key before the disk filled up. Needs root (a small tmpfs).
TEST(JoinCommand, AJoinOnAFullDiskSaysWhyAndTheSameTicketJoinsOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a small tmpfs";
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    const std::array<bool, 2> keys_made_before{false, true};
    for (const bool key_before : keys_made_before) {
      const char* what = key_before ? "with its key made before" : "without a key yet";
      Machine machine;
      fs::create_directories(machine.state);
      CO_ASSERT_TRUE(std::system(("mount -t tmpfs -o size=64k,mode=0700 qv-full '" + machine.state.string() + "'").c_str()) == 0);
      if (key_before) EXPECT_EQ((co_await machine.join("id")).status, 0) << what;
      const fs::path filler = machine.state / "filler";
      (void)std::system(("dd if=/dev/zero of='" + filler.string() + "' bs=4k >/dev/null 2>&1").c_str());
      const std::string ticket = mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Agent, proto::Role::Member));

      const Ran failed = co_await machine.join("join", ticket);
      EXPECT_EQ(failed.status, 1) << what;
      EXPECT_NE(failed.err.find("No space left on device"), std::string::npos) << what << ": " << failed.err;
      EXPECT_FALSE(fs::exists(machine.state / "control.toml")) << what;

      fs::remove(filler);
      const Ran again = co_await machine.join("join", ticket);
      EXPECT_EQ(again.status, 0) << what << ": " << again.err;
      EXPECT_TRUE(fs::exists(machine.state / "control.toml")) << what;
      const Ran id = co_await machine.join("id");
      std::size_t listed_times = 0;
      for (const auto& d : world.stored_devices())
        if (crypto::format_endpoint_id(d.id) == id.out.substr(0, 64)) ++listed_times;
      EXPECT_EQ(listed_times, 1u) << what;
      (void)std::system(("umount '" + machine.state.string() + "'").c_str());
    }
    co_await world.stop();
  });
}

// A ticket for a person's device, a member's or an admin's, is refused
// before anything is enrolled or spent: the control plane lists no new
// device, the key is still unused and still enrols a person's device, and
// the machine's folder holds nothing, no device key either.
TEST(JoinCommand, ATicketForAPersonsDeviceIsRefusedAndSpendsNothing) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    // Named: g++ 12 cannot keep a braced list alive across a co_await.
    const std::array<proto::Role, 2> roles{proto::Role::Member, proto::Role::Admin};
    for (const proto::Role role : roles) {
      // No SCOPED_TRACE: its trace is the thread's, and the body resumes on another.
      const char* what = role == proto::Role::Admin ? "admin" : "member";
      Machine machine;
      const std::size_t devices_before = world.stored_devices().size();
      const proto::JoinTicket ticket = world.ticket(proto::DeviceKind::Client, role);
      const Ran refused = co_await machine.join("join", mesh::encode_join_ticket(ticket));
      EXPECT_EQ(refused.status, 1) << what;
      EXPECT_EQ(refused.err,
                "Error: this is a ticket for a person's device: machines join with a ticket from `quorvel-control key "
                "create NETWORK --agent`, or from Add a machine on the Machines page of the app\n")
          << what;
      EXPECT_EQ(refused.out, "");
      EXPECT_FALSE(fs::exists(machine.state / "device.key"));
      EXPECT_FALSE(fs::exists(machine.state)) << "nothing written, not even the folder";
      EXPECT_EQ(world.stored_devices().size(), devices_before) << what;
      const std::string key_id = crypto::to_hex(crypto::blake3(crypto::as_bytes(ticket.key))).substr(0, 16);
      const auto keys = world.stored_keys();
      const auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.id == key_id; });
      CO_ASSERT_TRUE(key != keys.end());
      EXPECT_EQ(key->uses, 0u) << what;

      // The person's device it was meant for still joins with it, as a client.
      auto device = world.device();
      auto joined = co_await world.join_with(device, ticket, "laptop");
      EXPECT_TRUE(joined) << what << ": " << joined.error().text();
      const auto devices = world.stored_devices();
      const auto* listed_device = quorvel::testing::find_named(devices, device.name);
      EXPECT_TRUE(listed_device && listed_device->kind == proto::DeviceKind::Client && listed_device->role == role);
    }
    co_await world.stop();
  });
}

TEST(JoinCommand, TicketsForPeopleAreRefusedBeforeAnyConnection) {
  Machine machine;
  proto::JoinTicket ticket;
  ticket.control = crypto::SecretKey::generate().public_key();
  ticket.control_addrs.direct = {"127.0.0.1:9"};
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {" qvm-email ",
       "Error: this is a ticket for signing in with an email address: paste it into the sign-in pane of the app, with "
       "your address\n"},
      {"qvl-abcdef",
       "Error: this is a sign-in ticket for people: paste it into the sign-in pane of the app (machines join with a "
       "ticket from `quorvel-control key create NETWORK --agent`, or from Add a machine on the Machines page of the "
       "app)\n"},
  };
  for (const auto& c : cases) {
    ticket.key = c.key;
    const Ran r = machine.run({"join", mesh::encode_join_ticket(ticket)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // What cannot be read is a mistake in the command line.
  const Ran keyless = machine.run({"join", crypto::format_endpoint_id(ticket.control), "secret"});
  EXPECT_EQ(keyless.status, 2);
  EXPECT_EQ(keyless.err,
            "quorveld: expected a join key (qvk-…) after the control plane ID\nTry 'quorveld join --help' for more "
            "information.\n");
  const Ran damaged = machine.run({"join", "qvjnothing"});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_EQ(damaged.err,
            "quorveld: TICKET: join ticket is damaged (copy it again)\nTry 'quorveld join --help' for more "
            "information.\n");
  EXPECT_FALSE(fs::exists(machine.state / "control.toml"));
}

}  // namespace
}  // namespace quorvel::daemon
