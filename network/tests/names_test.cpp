// The private network's name server as the computer's programs use it: dig
// in the computer's namespace asks the name server's private address, and
// the question travels through the tunnel to quorvel-network. The upstream
// servers live in a namespace of their own at 203.0.113.53:
//
//   dnsmasq   plain DNS on 53: plain.example, every other name under example
//             and lists.test; the root's servers from unbound
//   unbound   DNS over TLS on 853 (tls.example), plain on 5300 for the rest
//   python3   HTTPS on 443: DNS over HTTPS at /dns-query (asks unbound) and
//             the block list at /block.txt
//
// Their certificate comes from a test authority that quorvel-network
// trusts through SSL_CERT_FILE, the system store's own override. Then the
// servers of an office without the internet (OfficeNames), and what the
// service tells of them. Needs root.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "base/tests/programs.hpp"
#include "control/server/control_server.hpp"
#include "control/store/networks.hpp"
#include "base/tests/test_authority.hpp"
#include "ip/dns.hpp"
#include "mesh/names/dns_client.hpp"
#include "network/tests/computer.hpp"
#include "network/tests/tunnel_world.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;
namespace dns = proto::dns;

constexpr const char* upstream_ip = "203.0.113.53";

constexpr const char* https_server = R"(
import http.server, socket, ssl, sys
cert, key, address, block = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path != "/block.txt":
            self.send_error(404)
            return
        with open(block, "rb") as f:
            self.answer(f.read(), "text/plain")
    def do_POST(self):
        question = self.rfile.read(int(self.headers.get("content-length", "0")))
        print("question from port", self.client_address[1], flush=True)
        if self.path != "/dns-query" or self.headers.get("content-type") != "application/dns-message":
            self.send_error(415)
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.sendto(question, (address, 5300))
        self.answer(s.recvfrom(65535)[0], "application/dns-message")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((address, 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", flush=True)
server.serve_forever()
)";

std::string shell_out(const std::string& command) { return net::testing::command_output(command); }

// Eight TXT records of 200 bytes each: an answer longer than any UDP limit.
std::string big_records() {
  std::string out;
  for (char c = 'a'; c < 'a' + 8; ++c)
    out += "  local-data: 'big.tls.example. 300 IN TXT \"" + std::string(200, c) + "\"'\n";
  return out;
}

// The upstream namespace, linked to the computer's, with its servers; nginx
// answers DNS over HTTPS on port 8443 in HTTP/2 and passes it to the
// HTTPS server.
struct DnsUpstreams {
  explicit DnsUpstreams(const net::testing::HelperWorld& computer) : ns("dns") {
    quorvel::testing::require_program("dnsmasq", "dnsmasq-base");
    quorvel::testing::require_program("unbound", "unbound");
    p2p::testing::link(computer.ns(), "up0", "203.0.113.1/24", ns, "eth0", std::string(upstream_ip) + "/24");
    const fs::path d = dir.path();
    const auto files = quorvel::testing::make_test_authority(
        d, "dns.test", std::string("DNS:dns.test,DNS:lists.test,IP:") + upstream_ip);
    std::ofstream(d / "block.txt") << "# a list of the test\n0.0.0.0 ads.example tracker.example # hosts\n"
                                   << "||blocked.example^\nlocalhost\n";
    std::ofstream(d / "unbound.conf")
        << "server:\n  interface: " << upstream_ip << "@853\n  interface: " << upstream_ip << "@5300\n"
        << "  tls-port: 853\n  tls-service-key: \"" << files.server_key.string() << "\"\n  tls-service-pem: \""
        << files.server.string() << "\"\n  access-control: 0.0.0.0/0 allow\n  do-daemonize: no\n"
        << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << d.string() << "\"\n  pidfile: \"\"\n"
        << "  use-syslog: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
        << "  local-zone: \".\" static\n  local-data: \". 3600 IN NS ns.example.\"\n"
        << "  local-data: \"tls.example. 300 IN A 198.51.100.8\"\n"
        << "  local-data: \"https.example. 300 IN A 198.51.100.9\"\n"
        << "  local-data: \"h2.example. 300 IN A 198.51.100.10\"\n"
        << "  local-data: \"plain.example. 300 IN A 198.51.100.1\"\n"
        << big_records()
        << "remote-control:\n  control-enable: no\n";
    unbound = in_ns({"/usr/sbin/unbound", "-d", "-c", (d / "unbound.conf").string()});
    dnsmasq = start_dnsmasq();
    https = in_ns({"/usr/bin/python3", "-c", https_server, files.server.string(), files.server_key.string(),
                   upstream_ip, (d / "block.txt").string()});
    for (const char* temp : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(d / temp);
    std::ofstream(d / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << (d / "nginx.pid").string() << ";\nerror_log "
        << (d / "nginx-error.log").string()
        << ";\nevents {}\nhttp {\n  log_format front '$server_protocol $connection';\n"
        << "  access_log " << (d / "h2.log").string() << " front;\n"
        << "  client_body_temp_path " << (d / "body").string() << ";\n  proxy_temp_path " << (d / "proxy").string()
        << ";\n  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n  uwsgi_temp_path " << (d / "uwsgi").string()
        << ";\n  scgi_temp_path " << (d / "scgi").string() << ";\n  server {\n    listen " << upstream_ip
        << ":8443 ssl http2;\n    ssl_certificate " << files.server.string() << ";\n    ssl_certificate_key "
        << files.server_key.string() << ";\n    location / { proxy_pass https://" << upstream_ip << ":443; }\n  }\n}\n";
    nginx = in_ns({"/usr/sbin/nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                   (d / "nginx-error.log").string()});
  }

  std::unique_ptr<Program> in_ns(std::vector<std::string> args) const {
    args.insert(args.begin(), {"netns", "exec", ns.name()});
    return std::make_unique<Program>(dir.path(), std::move(args), std::map<std::string, std::string>{}, "/usr/sbin/ip");
  }

  std::unique_ptr<Program> start_dnsmasq() const {
    return in_ns({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  std::string("--listen-address=") + upstream_ip, "--port=53", "--user=root", "--pid-file",
                  "--address=/plain.example/198.51.100.7", "--address=/example/198.51.100.99",
                  std::string("--address=/lists.test/") + upstream_ip,
                  std::string("--server=") + upstream_ip + "#5300"});
  }

  fs::path ca() const { return dir.path() / "ca.pem"; }

  p2p::testing::Netns ns;
  TempDir dir;
  std::unique_ptr<Program> unbound, dnsmasq, https, nginx;
};

// Over TCP by hand: a question of the longest length, padded to 2046 bytes,
// is answered; a length of 2047 is reset before any of it is sent.
constexpr const char* framing_check = R"(
import socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
q = struct.pack('>HHHHHH', 0x5151, 0x0100, 1, 0, 0, 1)
for label in name.split('.'):
    q += bytes([len(label)]) + label.encode()
q += b'\0' + struct.pack('>HH', 1, 1)
pad = 2046 - len(q) - 15
q += b'\0' + struct.pack('>HHIH', 41, 1232, 0, 4 + pad) + struct.pack('>HH', 12, pad) + bytes(pad)
assert len(q) == 2046
s = socket.create_connection((server, 53), timeout=20)
s.sendall(struct.pack('>H', len(q)) + q)
def exact(n):
    got = b''
    while len(got) < n:
        more = s.recv(n - len(got))
        if not more:
            raise SystemExit('closed after %d bytes' % len(got))
        got += more
    return got
answer = exact(struct.unpack('>H', exact(2))[0])
print('answered', answer[0:2].hex(), answer[3] & 15)
s = socket.create_connection((server, 53), timeout=20)
s.sendall(struct.pack('>H', 2047))
try:
    print('not reset', s.recv(10))
except ConnectionResetError:
    print('reset')
)";

struct Dig {
  std::string status;
  std::string answer;
  std::string all;
};

// One question of dig in the computer's namespace, over UDP unless `how`
// says otherwise.
Dig dig(const net::testing::HelperWorld& computer, const std::string& server, const std::string& name,
        const std::string& type = "A", const std::string& how = "") {
  Dig out;
  out.all = computer.in_ns("dig @" + server + " +tries=1 +timeout=10 +nocookie " + how + " " + name + " " + type);
  const auto status = out.all.find("status: ");
  if (status != std::string::npos) out.status = out.all.substr(status + 8, out.all.find(',', status) - status - 8);
  const auto section = out.all.find(";; ANSWER SECTION:\n");
  if (section != std::string::npos) {
    const auto line = out.all.substr(section + 19, out.all.find('\n', section + 19) - section - 19);
    out.answer = line.substr(line.find_last_of(" \t") + 1);
  }
  return out;
}

bool truncated(const Dig& d) {
  const auto flags = d.all.find(";; flags:");
  return flags != std::string::npos &&
         d.all.substr(flags, d.all.find(';', flags + 3) - flags).find(" tc") != std::string::npos;
}

template <class Pred>
Task<Dig> dig_until(const net::testing::HelperWorld& computer, const std::string& server, const std::string& name,
                    Pred pred) {
  Dig last;
  for (int i = 0; i < 120; ++i) {
    last = dig(computer, server, name);
    if (pred(last)) break;
    co_await real_clock().sleep(500ms);
  }
  co_return last;
}

TEST(ServiceNames, AnswersOwnNamesBlockListsAndEachKindOfUpstream) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("dig", "bind9-dnsutils");
  RoutedComputer routed(std::string("nameserver ") + upstream_ip + "\n");
  const std::string& subnet = routed.subnet;
  net::testing::HelperWorld& computer = routed.computer;
  DnsUpstreams upstreams(computer);
  ASSERT_TRUE(computer.start()) << computer.log();

  InNamespace in_router(routed.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(subnet + "1"));
    Office o = co_await office(n);
    ComputerService computer_service;
    computer_service.env["SSL_CERT_FILE"] = upstreams.ca().string();
    CO_ASSERT_TRUE(co_await start_and_join(n, computer, computer_service));
    Program& service = *computer_service.program;
    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    auto up = co_await status_when(computer_service.client, ready);
    CO_ASSERT_TRUE(up && up->ready);
    const std::optional<proto::Map> map = co_await map_holding(n, computer_service, o.nas.id());
    CO_ASSERT_TRUE(map);
    const std::string server = ip::name_server_v4(map->ranges.v4).to_string();
    const std::string domain = map->label + ".quorvel";

    // The machine's own name needs no settings at all.
    const Dig nas = dig(computer, server, "nas." + domain);
    EXPECT_EQ(nas.status, "NOERROR") << nas.all << service.err();
    EXPECT_EQ(nas.answer, peer_in(*map, o.nas.id())->v4->to_string()) << nas.all;
    EXPECT_EQ(dig(computer, server, "nobody." + domain).status, "NXDOMAIN");
    // This computer by its own name, which its service has with "-network":
    // its own address, as by the service's name.
    CO_ASSERT_TRUE(map->me.name.ends_with("-network") && map->me.v4);
    const std::string own_name = map->me.name.substr(0, map->me.name.size() - std::string_view("-network").size());
    for (const std::string& name : {own_name, map->me.name}) {
      const Dig own = dig(computer, server, name + "." + domain);
      EXPECT_EQ(own.status, "NOERROR") << name << "\n" << own.all;
      EXPECT_EQ(own.answer, map->me.v4->to_string()) << name << "\n" << own.all;
    }
    EXPECT_EQ(dig(computer, server, "plain.example").status, "REFUSED");
    // The computer asks the network's name server first, and its own server
    // for what that refuses.
    EXPECT_NE(computer.in_ns_resolving("getent ahostsv4 nas." + domain).find(nas.answer + " "), std::string::npos)
        << computer.resolv_conf();
    EXPECT_NE(computer.in_ns_resolving("getent ahostsv4 plain.example").find("198.51.100.7 "), std::string::npos)
        << computer.resolv_conf();
    // Over TCP too, and two questions on one connection one after the other.
    EXPECT_EQ(dig(computer, server, "nas." + domain, "A", "+tcp").answer, nas.answer);
    const Dig both = dig(computer, server, "nobody." + domain, "A", "+tcp +keepopen nas." + domain + " A");
    EXPECT_NE(both.all.find("status: NOERROR"), std::string::npos) << both.all;
    EXPECT_NE(both.all.find("status: NXDOMAIN"), std::string::npos) << both.all;
    EXPECT_LT(both.all.find("status: NOERROR"), both.all.find("status: NXDOMAIN")) << both.all;
    EXPECT_EQ(both.all.find("UDP"), std::string::npos) << both.all;
    {
      std::ofstream(upstreams.dir.path() / "framing.py") << framing_check;
      const std::string framing = computer.in_ns("python3 " + (upstreams.dir.path() / "framing.py").string() + " " +
                                                 server + " nas." + domain + " 2>&1");
      EXPECT_EQ(framing, "answered 5151 0\nreset\n");
    }

    // The admin names the servers, a domain over TLS, one over HTTPS and
    // the block list.
    const mesh::names::Link admin{o.alice.client, n.net};
    auto read = co_await mesh::names::get_dns_settings(admin);
    CO_ASSERT_TRUE(read);
    dns::DnsSettings settings = read->settings;
    const std::string at = std::string("@") + upstream_ip;
    settings.servers = {must(dns::parse_dns_server(upstream_ip))};
    settings.domains = {dns::DomainServers{"tls.example", {must(dns::parse_dns_server("tls://dns.test" + at))}},
                        dns::DomainServers{"https.example",
                                           {must(dns::parse_dns_server("https://dns.test/dns-query" + at))}},
                        dns::DomainServers{"h2.example",
                                           {must(dns::parse_dns_server("https://dns.test/dns-query" + at + ":8443"))}}};
    settings.lists = {"https://lists.test/block.txt"};
    settings.allowed = {"tracker.example"};
    auto set = co_await mesh::names::set_dns_settings(admin, settings, read->revision);
    if (!set) ADD_FAILURE() << set.error().text();
    CO_ASSERT_TRUE(set);

    auto answered = [](const char* address) { return [address](const Dig& d) { return d.answer == address; }; };
    const Dig plain = co_await dig_until(computer, server, "plain.example", answered("198.51.100.7"));
    EXPECT_EQ(plain.answer, "198.51.100.7") << plain.all << service.err();
    const Dig tls = co_await dig_until(computer, server, "tls.example", answered("198.51.100.8"));
    EXPECT_EQ(tls.answer, "198.51.100.8") << tls.all << service.err();
    // An answer too long for UDP comes back truncated there, whole over TCP.
    const Dig cut = dig(computer, server, "big.tls.example", "TXT", "+ignore");
    EXPECT_TRUE(truncated(cut)) << cut.all;
    EXPECT_EQ(cut.all.find(";; ANSWER SECTION:"), std::string::npos) << cut.all;
    const Dig whole = dig(computer, server, "big.tls.example", "TXT", "+tcp");
    EXPECT_NE(whole.all.find("ANSWER: 8,"), std::string::npos) << whole.all;
    EXPECT_FALSE(truncated(whole)) << whole.all;
    const Dig https = co_await dig_until(computer, server, "https.example", answered("198.51.100.9"));
    EXPECT_EQ(https.answer, "198.51.100.9") << https.all << service.err();
    // The next question over HTTPS takes the same connection.
    EXPECT_EQ(dig(computer, server, "www.https.example").status, "NXDOMAIN");
    const std::string asked = upstreams.https->out();
    std::vector<std::string> ports;
    for (auto at = asked.find("question from port "); at != std::string::npos;
         at = asked.find("question from port ", at + 1)) {
      ports.push_back(asked.substr(at + 19, asked.find('\n', at) - at - 19));
    }
    EXPECT_GE(ports.size(), 2u) << asked;
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 1u) << asked;
    // A server that speaks HTTP/2 gets it, on one connection as well.
    const Dig h2 = co_await dig_until(computer, server, "h2.example", answered("198.51.100.10"));
    EXPECT_EQ(h2.answer, "198.51.100.10") << h2.all << service.err();
    EXPECT_EQ(dig(computer, server, "www.h2.example").status, "NXDOMAIN");
    std::vector<std::string> fronted;
    {
      std::ifstream log(upstreams.dir.path() / "h2.log");
      for (std::string line; std::getline(log, line);) fronted.push_back(line);
    }
    EXPECT_GE(fronted.size(), 2u) << shell_out("cat " + (upstreams.dir.path() / "nginx-error.log").string());
    std::set<std::string> connections;
    for (const auto& line : fronted) {
      EXPECT_EQ(line.rfind("HTTP/2.0 ", 0), 0u) << line;
      connections.insert(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(connections.size(), 1u) << fronted.size();

    // Once the servers answer, the list is fetched: its names get "no such
    // name", what is allowed goes upstream, own names are never blocked.
    auto blocked = [](const Dig& d) { return d.status == "NXDOMAIN"; };
    const Dig ads = co_await dig_until(computer, server, "ads.example", blocked);
    EXPECT_EQ(ads.status, "NXDOMAIN") << ads.all << service.err();
    EXPECT_EQ(dig(computer, server, "x.blocked.example").status, "NXDOMAIN");
    EXPECT_EQ(dig(computer, server, "x.ads.example").answer, "198.51.100.99");
    EXPECT_EQ(dig(computer, server, "tracker.example").answer, "198.51.100.99");
    EXPECT_EQ(dig(computer, server, "nas." + domain).answer, nas.answer);

    // Settings that reach the computer with one name outside the network's
    // zone (the control plane refuses such a name when it is set; these
    // are written into its database as an older one left them): that name
    // alone is dropped and said in the log, the rest stays in use.
    {
      auto locked = n.server().lock_store();
      auto stored = store::store_dns(locked, n.network);
      CO_ASSERT_TRUE(stored);
      dns::DnsSettings stray = stored->settings;
      stray.records = {{"printer." + domain, dns::target::Address{*proto::IpAddr::parse("198.51.100.20")}},
                       {"printer.elsewhere.quorvel", dns::target::Address{*proto::IpAddr::parse("198.51.100.21")}}};
      CO_ASSERT_TRUE(store::store_set_dns(locked, n.network, stray));
    }
    server::announce_change(n.server(), n.network);
    const Dig printer = co_await dig_until(computer, server, "printer." + domain, answered("198.51.100.20"));
    EXPECT_EQ(printer.answer, "198.51.100.20") << printer.all << service.err();
    EXPECT_EQ(dig(computer, server, "plain.example").answer, "198.51.100.7");
    EXPECT_NE(service.err().find("Some of the network’s DNS names are not used: printer.elsewhere.quorvel is not a "
                                 "name of this network: those end in " + domain + "."),
              std::string::npos)
        << service.err();
    EXPECT_EQ(service.err().find("The network’s DNS settings are not used"), std::string::npos) << service.err();

    // The computer sends every name here now.
    EXPECT_TRUE(net::testing::eventually([&] {
      return computer.resolv_conf().find("nameserver " + server) != std::string::npos;
    })) << computer.resolv_conf();

    // Without its plain server, a name not asked before fails.
    upstreams.dnsmasq->stop();
    EXPECT_EQ(dig(computer, server, "other.plain.example").status, "SERVFAIL");

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    co_await n.stop();
  });
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

// The network's own DNS servers as an office without the internet has
// them, in a namespace of their own linked to the computer's: they know the
// office's names and nothing else, so they cannot name the root's servers
// either. The namespace's way out leads nowhere: what leaves gets no answer.
//
//   203.0.113.53  dnsmasq   files.office.example; refuses the rest
//   203.0.113.54  unbound   files.office.example; asks the root's servers
//                           for the rest, so it never answers that
//   203.0.113.55  dnsmasq   no names at all: it refuses every question
//   203.0.113.56  dnsmasq   this computer's own server, which reaches the
//                           internet: www.internet.example
struct OfficeNames {
  explicit OfficeNames(const net::testing::HelperWorld& computer) : ns("office") {
    quorvel::testing::require_program("dnsmasq", "dnsmasq-base");
    quorvel::testing::require_program("unbound", "unbound");
    p2p::testing::link(computer.ns(), "up0", "203.0.113.1/24", ns, "eth0", "203.0.113.53/24");
    // The way out: a neighbour that nobody is, on a link to nowhere.
    ns.sh(
        "ip addr add 203.0.113.54/24 dev eth0 && ip addr add 203.0.113.55/24 dev eth0 && "
        "ip addr add 203.0.113.56/24 dev eth0 && "
        "ip link add out0 type veth peer name out1 && ip link set out0 up && ip link set out1 up && "
        "ip neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev out0 nud permanent && "
        "ip route add default via 192.0.2.1 dev out0 onlink");
    const fs::path d = dir.path();
    std::ofstream(d / "unbound.conf")
        << "server:\n  interface: 203.0.113.54\n  access-control: 0.0.0.0/0 allow\n  do-daemonize: no\n"
        << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << d.string() << "\"\n  pidfile: \"\"\n"
        << "  use-syslog: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
        << "  local-data: \"files.office.example. 300 IN A 198.51.100.21\"\n"
        << "remote-control:\n  control-enable: no\n";
    unbound = in_ns({"/usr/sbin/unbound", "-d", "-c", (d / "unbound.conf").string()});
    start_dnsmasq();
    refusing = in_ns(dnsmasq_args("203.0.113.55", {}));
    own = in_ns(dnsmasq_args("203.0.113.56", {"--address=/www.internet.example/198.51.100.30"}));
  }

  static std::vector<std::string> dnsmasq_args(const std::string& at, std::vector<std::string> more) {
    std::vector<std::string> args{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
                                  "--no-hosts",        "--bind-interfaces",    "--listen-address=" + at,
                                  "--port=53",         "--user=root",          "--pid-file"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  void start_dnsmasq() {
    dnsmasq = in_ns(dnsmasq_args("203.0.113.53", {"--address=/files.office.example/198.51.100.20"}));
  }
  std::unique_ptr<Program> in_ns(std::vector<std::string> args) const {
    args.insert(args.begin(), {"netns", "exec", ns.name()});
    return std::make_unique<Program>(dir.path(), std::move(args), std::map<std::string, std::string>{}, "/usr/sbin/ip");
  }

  p2p::testing::Netns ns;
  TempDir dir;
  std::unique_ptr<Program> unbound, dnsmasq, refusing, own;
};

// How many times the name server took new settings, by its log.
std::size_t settings_taken(const std::string& log) {
  std::size_t count = 0;
  for (auto at = log.find("the DNS settings changed"); at != std::string::npos;
       at = log.find("the DNS settings changed", at + 1))
    ++count;
  return count;
}

constexpr std::string_view silent_servers_line = "The network’s DNS servers do not answer.";

// The service's names report: whether it tells that the network's servers
// do not answer, and whether every name goes to them.
struct ToldNames {
  bool silent = false;
  bool all_names = false;
  std::string texts;
};

Task<std::optional<ToldNames>> told_names(const ComputerService& service) {
  auto asked = co_await mesh::ask_service_names(service.client, ip::service_request::GetNames{});
  if (!asked || !*asked) co_return std::nullopt;
  ToldNames out;
  out.all_names = (*asked)->third;
  for (const auto& t : (*asked)->texts) {
    if (t.starts_with(silent_servers_line)) out.silent = true;
    out.texts += t + "\n";
  }
  co_return out;
}

// Asks the report every 100 ms until `done` holds of it, at most `limit`;
// the last report.
template <class Done>
Task<std::optional<ToldNames>> names_when(const ComputerService& service, Done done,
                                          Duration limit = std::chrono::seconds(30)) {
  std::optional<ToldNames> last;
  const auto until = real_clock().steady_now() + limit;
  while (real_clock().steady_now() < until) {
    last = co_await told_names(service);
    if (last && done(*last)) break;
    co_await real_clock().sleep(100ms);
  }
  co_return last;
}

// Whether `holds` stays true of the report for `span`.
template <class Holds>
Task<bool> kept_for(const ComputerService& service, Holds holds, Duration span) {
  auto told = co_await names_when(
      service, [&](const ToldNames& t) { return !holds(t); }, span);
  co_return told && holds(*told);
}

// Whether the computer's own server is set aside: every name goes to the
// private network's name server.
bool own_server_set_aside(const net::testing::HelperWorld& computer) {
  return computer.resolv_conf().find("Quorvel keeps this for later: nameserver 203.0.113.56") != std::string::npos;
}

// The address that a program of the computer finds for `name`, as every
// program there resolves: the network's name server first, then the
// computer's own.
std::string found(const net::testing::HelperWorld& computer, const std::string& name) {
  const std::string line = computer.in_ns_resolving("getent ahostsv4 " + name);
  return line.substr(0, line.find(' '));
}

// The servers of an office without the internet answer their own names and
// refuse the rest or never answer it, the root's servers among them: only
// the office's names go to them, and the computer's own server keeps
// finding the internet's, also right after an office name was answered.
// The service does not tell them silent while they answer their names.
// Servers that stop answering are told, and the line goes once they answer
// again. Servers that refuse every question are told once the questions of
// the programs fail.
TEST(ServiceNames, ServersThatKnowOnlyTheirOwnNamesGetOnlyTheirNames) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("dig", "bind9-dnsutils");
  RoutedComputer routed("nameserver 203.0.113.56\n");
  net::testing::HelperWorld& computer = routed.computer;
  OfficeNames office_names(computer);
  ASSERT_TRUE(computer.start()) << computer.log();

  InNamespace in_router(routed.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(routed.subnet + "1"));
    Office o = co_await office(n);
    ComputerService computer_service;
    CO_ASSERT_TRUE(co_await start_and_join(n, computer, computer_service));
    Program& service = *computer_service.program;
    auto up = co_await status_when(computer_service.client, [](const mesh::ServiceStatus& s) { return s.ready; });
    CO_ASSERT_TRUE(up && up->ready);
    const std::optional<proto::Map> map = co_await map_holding(n, computer_service, o.nas.id());
    CO_ASSERT_TRUE(map);
    const std::string server = ip::name_server_v4(map->ranges.v4).to_string();
    const mesh::names::Link admin{o.alice.client, n.net};
    auto use_servers = [&](const std::string& at) -> Task<bool> {
      auto read = co_await mesh::names::get_dns_settings(admin);
      if (!read) co_return false;
      dns::DnsSettings settings = read->settings;
      settings.servers = {must(dns::parse_dns_server(at))};
      const std::size_t applied = settings_taken(service.err());
      auto set = co_await mesh::names::set_dns_settings(admin, settings, read->revision);
      if (!set) ADD_FAILURE() << set.error().text();
      if (!set) co_return false;
      // In use once the name server took them.
      const bool taken =
          co_await within(20s, [&]() -> Task<bool> { co_return settings_taken(service.err()) > applied; });
      co_return taken;
    };
    auto their_names = [](const ToldNames& t) { return !t.silent && !t.all_names; };
    auto silent = [](const ToldNames& t) { return t.silent && !t.all_names; };
    // Tries of servers that do not answer the root's question well follow
    // one another after pauses of up to 30 s, and a try takes up to 10 s.
    constexpr auto next_try = 180s;

    struct Case {
      const char* at;
      const char* address;
      const char* failed;
    };
    const std::vector<Case> cases{{"203.0.113.53", "198.51.100.20", "REFUSED"},
                                  {"203.0.113.54", "198.51.100.21", "SERVFAIL"}};
    for (const Case& c : cases) {
      CO_ASSERT_TRUE(co_await use_servers(c.at));
      // The office's name through the network's servers, the internet's
      // through the computer's own, which the network's refuse or fail.
      EXPECT_EQ(found(computer, "files.office.example"), c.address) << c.at << "\n" << computer.resolv_conf();
      EXPECT_EQ(dig(computer, server, "www.internet.example").status, c.failed) << c.at;
      EXPECT_EQ(found(computer, "www.internet.example"), "198.51.100.30") << c.at << "\n" << computer.resolv_conf();
      auto told = co_await names_when(computer_service, their_names, 20s);
      CO_ASSERT_TRUE(told);
      EXPECT_TRUE(their_names(*told)) << c.at << "\n" << told->texts << service.err();
      // So it stays through the tries that follow, one office name after
      // another with the internet's beside them.
      const auto until = real_clock().steady_now() + 12s;
      while (real_clock().steady_now() < until) {
        EXPECT_EQ(found(computer, "files.office.example"), c.address) << c.at;
        EXPECT_EQ(found(computer, "www.internet.example"), "198.51.100.30") << c.at << "\n" << computer.resolv_conf();
        told = co_await told_names(computer_service);
        EXPECT_TRUE(told && their_names(*told)) << c.at << "\n" << (told ? told->texts : "") << service.err();
        EXPECT_FALSE(own_server_set_aside(computer)) << c.at << "\n" << computer.resolv_conf();
        co_await real_clock().sleep(1s);
      }
      EXPECT_EQ(service.err().find("the network's DNS servers answer"), std::string::npos) << c.at;
    }

    // Stopped, the servers are told to be silent at their next try; back,
    // the line goes with the first office name they answer.
    CO_ASSERT_TRUE(co_await use_servers("203.0.113.53"));
    EXPECT_EQ(found(computer, "files.office.example"), "198.51.100.20");
    CO_ASSERT_TRUE(co_await names_when(computer_service, their_names, 20s));
    office_names.dnsmasq->stop();
    EXPECT_EQ(found(computer, "files.office.example"), "");
    auto told = co_await names_when(computer_service, silent, next_try);
    CO_ASSERT_TRUE(told);
    EXPECT_TRUE(silent(*told)) << told->texts << service.err();
    EXPECT_EQ(found(computer, "www.internet.example"), "198.51.100.30") << computer.resolv_conf();
    office_names.start_dnsmasq();
    const auto back = real_clock().steady_now();
    EXPECT_TRUE(net::testing::eventually([&] { return found(computer, "files.office.example") == "198.51.100.20"; }));
    told = co_await names_when(computer_service, their_names, 20s);
    CO_ASSERT_TRUE(told);
    EXPECT_TRUE(their_names(*told)) << told->texts << service.err();
    std::printf("back: told after %.1f s\n", std::chrono::duration<double>(real_clock().steady_now() - back).count());

    // Servers that refuse everything answer nothing that a program asks.
    CO_ASSERT_TRUE(co_await use_servers("203.0.113.55"));
    EXPECT_EQ(dig(computer, server, "files.office.example").status, "REFUSED");
    told = co_await names_when(computer_service, silent, next_try);
    CO_ASSERT_TRUE(told);
    EXPECT_TRUE(silent(*told)) << told->texts << service.err();
    EXPECT_TRUE(co_await kept_for(computer_service, silent, 5s)) << service.err();
    EXPECT_FALSE(own_server_set_aside(computer)) << computer.resolv_conf();

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    co_await n.stop();
  });
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

}  // namespace
}  // namespace quorvel::network
