// The network's name server address, asked with dig from a machine's
// namespace: `quorveld run` answers the network's own names itself, from its
// map, through its own `quorvel-net run`; names under .quorvel that it does
// not know do not exist, and other names are not its to answer. Needs root.

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "daemon/packets/tests/private_world.hpp"
#include "mesh/network_map_cache.hpp"

namespace quorvel::daemon::testing {
namespace {

using quorvel::testing::run;

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces and the tunnel device"

// The first signed version: the network's names under "home" (formerly
// "house", which still counts for an hour), and `client` given `ports` on
// `machine`, so that the machine's map lists it.
proto::TrustRequest named_version(World& world, const WorldDevice& admin, const std::string& machine,
                                  const std::string& client, const proto::Ports& ports) {
  const std::uint64_t now = mesh::rules::unix_now_ms();
  auto draft = quorvel::testing::must(mesh::rules::first_signed_rules(world.overview(admin.id()), admin.id(), now));
  draft.document.dns.domain = "home";
  draft.document.dns.old_domains.push_back(proto::dns::OldDomain{"house", now + 3'600'000});
  draft.document.ports.push_back(
      proto::PortRule{mesh::rules::take_number(draft.document),
                      {proto::selector::Device{client}, proto::selector::Device{machine}, ports}});
  auto version = quorvel::testing::must(
      mesh::rules::make_next_version(std::move(draft), nullptr, admin.endpoint->secret_key()));
  if (!version) throw std::runtime_error("the first version changes nothing");
  return quorvel::testing::propose_request(*version);
}

// The IPv6 one: the network's /48 with 0x35 as the last byte.
std::string name_server_v6(const std::string& machine_v6) {
  const auto m = proto::IpAddr::parse(machine_v6)->v6_octets();
  std::array<std::uint8_t, 16> o{};
  std::copy_n(m.begin(), 6, o.begin());
  o[15] = 0x35;
  return proto::IpAddr::v6(o).to_string();
}

struct Dig {
  const HelperWorld& from;
  std::string server;
  std::string operator()(const std::string& name, const std::string& type, const std::string& more = {}) const {
    return from.in_ns("dig +tries=1 +time=3 " + more + " @" + server + " " + name + " " + type);
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NameServer, TheMachineAnswersTheNetworksNamesItself) {
  NEEDS_ROOT();
  HelperWorld helper{std::string("dnsa")};
  ASSERT_TRUE(helper.start()) << helper.log();
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto nas = co_await serve_on(world, "nas", helper);
    const proto::TrustRequest propose = named_version(world, alice, nas.device.name, "alice-laptop", {{{22, 22}}});
    auto asked = co_await mesh::ask_trust(alice.client, propose);
    EXPECT_TRUE(asked && std::holds_alternative<proto::trust_answer::Done>(*asked));

    std::string nas_v4, nas_v6;
    const bool up = co_await eventually([&] {
      nas_v4 = tunnel_address(helper, "-4");
      nas_v6 = tunnel_address(helper, "-6");
      return !nas_v4.empty() && !nas_v6.empty();
    });
    EXPECT_TRUE(up) << nas.err() << helper.log();
    if (!up) co_return;
    // The laptop as the machine's map holds it, once the rules put it there.
    std::optional<proto::Peer> laptop;
    const bool listed = co_await eventually([&] {
      auto kept = mesh::read_network_map(nas.device.state, world.control_id());
      if (kept && kept->label == "home" && kept->peers.size() == 1) laptop = kept->peers.front();
      return laptop.has_value();
    });
    EXPECT_TRUE(listed) << nas.err();
    if (!listed) co_return;
    EXPECT_TRUE(laptop->v4);
    const std::string laptop_v4 = laptop->v4 ? laptop->v4->to_string() : std::string();
    proto::Ranges ranges;
    ranges.v6.octets = proto::IpAddr::parse(nas_v6)->v6_octets();
    const std::string laptop_v6 = proto::private_ipv6(ranges, laptop->id).to_string();

    const Dig dig{helper, name_server_v4(nas_v4)};
    // The map reaches the packet path a moment after its file is written:
    // until then the network's zone is known and this machine's name not yet.
    std::string own;
    const bool answered = co_await eventually([&] {
      own = dig("nas.home.quorvel", "A");
      return has(own, "status: NOERROR") && has(own, "nas.home.quorvel.\t10\tIN\tA\t");
    });
    EXPECT_TRUE(answered) << own << nas.err();
    EXPECT_TRUE(has(own, "nas.home.quorvel.\t10\tIN\tA\t" + nas_v4)) << own;

    struct Case {
      std::string name, type, status, record;
    };
    const std::vector<Case> cases{
        {"alice-laptop.home.quorvel", "A", "NOERROR", "IN\tA\t" + laptop_v4},
        {"alice-laptop.home.quorvel", "AAAA", "NOERROR", "IN\tAAAA\t" + laptop_v6},
        {"nas.home.quorvel", "AAAA", "NOERROR", "IN\tAAAA\t" + nas_v6},
        // Asked in capitals: found, and answered under the name as asked.
        {"NAS.Home.quorvel", "A", "NOERROR", "NAS.Home.quorvel.\t10\tIN\tA\t" + nas_v4},
        // The former label still counts.
        {"nas.house.quorvel", "A", "NOERROR", "nas.house.quorvel.\t10\tIN\tA\t" + nas_v4},
        // A machine's name with a type it has no records of, and the
        // network's own name: no records.
        {"nas.home.quorvel", "MX", "NOERROR", ""},
        {"home.quorvel", "A", "NOERROR", ""},
        {"box.home.quorvel", "A", "NXDOMAIN", ""},
        {"nas.elsewhere.quorvel", "A", "NXDOMAIN", ""},
        {"example.com", "A", "REFUSED", ""},
    };
    for (const auto& c : cases) {
      const std::string out = co_await run_blocking([&] { return dig(c.name, c.type); });
      EXPECT_TRUE(has(out, "status: " + c.status)) << c.name << " " << c.type << "\n" << out;
      if (!c.record.empty()) {
        EXPECT_TRUE(has(out, c.record)) << c.name << " " << c.type << "\n" << out;
      } else {
        EXPECT_TRUE(has(out, "ANSWER: 0,")) << c.name << " " << c.type << "\n" << out;
      }
    }
    // Another class than IN is refused.
    const std::string chaos = co_await run_blocking([&] { return dig("nas.home.quorvel", "A", "-c CH"); });
    EXPECT_TRUE(has(chaos, "status: REFUSED")) << chaos;

    // The IPv6 name server answers alike; a TCP connection to the name
    // server's address, which no machine owns, is reset at once.
    const Dig dig6{helper, name_server_v6(nas_v6)};
    const std::string six = co_await run_blocking([&] { return dig6("nas.home.quorvel", "A"); });
    EXPECT_TRUE(has(six, "IN\tA\t" + nas_v4)) << six;
    const std::string over_tcp = co_await run_blocking([&] { return dig("nas.home.quorvel", "A", "+tcp"); });
    EXPECT_FALSE(has(over_tcp, "status: NOERROR")) << over_tcp;
    EXPECT_TRUE(has(over_tcp, "connection refused")) << over_tcp;

    const int status = co_await nas.stop();
    EXPECT_EQ(status, 0) << nas.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
