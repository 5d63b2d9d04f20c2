// The HTTPS front of a real `quorveld run` in the test world. The test's own
// threads, the world, `quorvel-net run` and every program live in one network
// namespace made for the test, so that the machine's private address is on a
// tunnel there and curl reaches port 443 on it. The machine asks for its
// certificate, Alice's admin app signs it, and curl, trusting only the
// network's authority, reaches a local web app through the front. Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <thread>

#include "base/private_file.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "control/store/networks.hpp"
#include "daemon/https/tests/https_machine.hpp"

namespace quorvel::daemon::testing {
namespace {

// Ends the test body with `why` when `cond` fails.
#define REQUIRE_OR_END(cond, why)                        \
  if (!(cond)) {                                         \
    ADD_FAILURE() << std::string("expected true: " #cond) << why; \
    co_return;                                           \
  }

namespace fs = std::filesystem;
using net::testing::HelperWorld;
using quorvel::testing::Ran;
using quorvel::testing::run;

// Answers every request with the request line and its headers, one a line;
// a request for the upgrade "echo" gets 101 and its bytes sent back; a POST
// gets its body back, after "100 Continue" when it expects one, but a POST
// to /refuse that expects one gets 413 at once; /events sends one event and
// holds the stream open; /closing says it closes the connection and does
// so a moment after its answer; /keeps keeps its connection open although
// the request said it closes.
constexpr std::string_view echo_app = R"(import http.server, sys, time
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/keeps":
            self.send_response(200)
            self.send_header("content-length", "5")
            self.end_headers()
            self.wfile.write(b"kept\n")
            self.close_connection = False
            return
        if self.path == "/closing":
            self.send_response(200)
            self.send_header("connection", "close")
            self.send_header("content-length", "4")
            self.end_headers()
            self.wfile.write(b"bye\n")
            self.wfile.flush()
            time.sleep(0.2)
            return
        if self.path == "/events":
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.end_headers()
            self.wfile.write(b"data: first\n\n")
            time.sleep(600)
            return
        if self.headers.get("upgrade") == "echo":
            self.send_response(101)
            self.send_header("connection", "upgrade")
            self.send_header("upgrade", "echo")
            self.end_headers()
            self.wfile.flush()
            while True:
                data = self.connection.recv(4096)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
            return
        body = (self.requestline + "\n" + "".join(f"{k.lower()}: {v}\n" for k, v in self.headers.items())).encode()
        self.send_response(200)
        self.send_header("content-type", "text/plain")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["content-length"]))
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_expect_100(self):
        if self.path != "/refuse":
            return super().handle_expect_100()
        body = b"no uploads here\n"
        self.send_response(413)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
        return False
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// A client of the front, by its last argument: "upgrade" asks for the
// upgrade and sends bytes over it (prints the status line of the answer,
// then what came back); "events" reads an event stream until its first
// event came (prints the status line); "linger" reads an answer to the end
// of TLS but never closes TLS itself (prints 0 once the front closed the
// connection); "hold" holds two connections open,
// an upgraded one and a POST of which only the start of the body was sent
// (prints "holding").
constexpr std::string_view tls_client = R"(import os, socket, ssl, sys, time
ca, address, name, what = sys.argv[1:5]
context = ssl.create_default_context(cafile=ca)
def connect():
    return context.wrap_socket(socket.create_connection((address, 443), timeout=30), server_hostname=name)
def read_until(tls, end, got=b""):
    while end not in got:
        got += tls.recv(4096)
    return got
def upgrade(message):
    tls = connect()
    tls.sendall(b"GET /echo HTTP/1.1\r\nHost: " + name.encode() + b"\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
    head, rest = read_until(tls, b"\r\n\r\n").split(b"\r\n\r\n", 1)
    tls.sendall(message)
    return tls, head, read_until(tls, message, rest)
if what == "upgrade":
    tls, head, back = upgrade(b"both ways through the front")
    print(head.split(b"\r\n")[0].decode())
    print(back.decode())
elif what == "events":
    tls = connect()
    tls.sendall(b"GET /events HTTP/1.1\r\nHost: " + name.encode() + b"\r\n\r\n")
    print(read_until(tls, b"\r\n\r\ndata: first\n\n").split(b"\r\n")[0].decode())
elif what == "linger":
    tls = connect()
    tls.sendall(b"GET / HTTP/1.1\r\nHost: " + name.encode() + b"\r\nConnection: close\r\n\r\n")
    while tls.recv(4096):
        pass
    raw = socket.socket(fileno=os.dup(tls.fileno()))
    raw.settimeout(60)
    print(len(raw.recv(1)))
else:
    upgraded = upgrade(b"ping")
    posting = connect()
    posting.sendall(b"POST /up HTTP/1.1\r\nHost: " + name.encode() + b"\r\nContent-Length: 100000\r\n\r\nthe start")
    print("holding", flush=True)
    time.sleep(600)
)";

Ran in_dir(const fs::path& dir, const std::string& program, std::vector<std::string> args) {
  return quorvel::testing::run(dir, std::move(args), {}, program);
}

// A port that nothing listens on: one the system gave out and took back.
std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpsFront, CurlReachesTheMachinesWebAppUnderTheNetworksAuthority) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace and the tunnel device";
  HelperWorld helper(std::string("front"));
  ASSERT_TRUE(helper.start()) << helper.log();
  run_in(helper.ns(), [&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    const fs::path dir = helper.dir();
    {
      std::ofstream(dir / "echo.py") << echo_app;
    }
    quorvel::testing::Program app(dir, {(dir / "echo.py").string()}, {}, "/usr/bin/python3");
    REQUIRE_OR_END(app.wait_for_lines(1, std::chrono::seconds(30)), app.err());
    const std::string port = app.out().substr(0, app.out().find('\n'));

    // A printer behind nas asks for a certificate through it, with a
    // request made on the printer: the network's record leads there.
    const std::string printer = "printer.office.quorvel";
    Ran asked;
    const auto behind = [&](const fs::path& state) {
      {
        auto locked = world.server().lock_store();
        auto dns = quorvel::testing::must(store::store_dns(locked, world.network));
        dns.settings.records.push_back(proto::dns::Record{printer, proto::dns::target::Behind{"nas", "printer.lan"}});
        quorvel::testing::must(store::store_set_dns(locked, world.network, dns.settings));
      }
      const Ran made = in_dir(dir, "/usr/bin/openssl",
                              {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                               "-keyout", (dir / "printer.key").string(), "-out", (dir / "printer.csr").string(),
                               "-subj", "/CN=" + printer, "-addext", "subjectAltName=DNS:" + printer});
      EXPECT_EQ(made.status, 0) << made.err;
      asked = in_dir(state, "quorveld",
                     {"--state-dir", state.string(), "https", "ask", "PRINTER.office.quorvel", "--csr",
                      (dir / "printer.csr").string()});
    };
    auto machine = co_await serve_https_machine(world, helper, port, behind);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(asked.out.ends_with("/https/behind/printer.office.quorvel.crt\n")) << asked.out;
    REQUIRE_OR_END(machine, machine.error().text());
    auto& nas = machine->nas;
    const fs::path nas_state = nas.device.state;
    const std::string& name = machine->name;
    const std::string& address = machine->address;
    const fs::path& ca = machine->ca;
    const std::string resolve = name + ":443:" + address;
    Ran got;
    const bool reached = co_await eventually(
        [&] {
          got = in_dir(dir, "/usr/bin/curl",
                       {"-sSv", "--max-time", "10", "--cacert", ca.string(), "--resolve", resolve,
                        "-H", "X-Forwarded-For: 192.0.2.1", "https://" + name + "/some/page?x=1"});
          return got.status == 0;
        },
        std::chrono::seconds(90));
    REQUIRE_OR_END(reached, got.err << "\n" << nas.err());
    EXPECT_NE(got.out.find("GET /some/page?x=1 HTTP/1.1\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("host: " + name + "\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("x-forwarded-proto: https\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("x-forwarded-host: " + name + "\n"), std::string::npos) << got.out;
    // The client's own X-Forwarded-For is replaced by its address.
    EXPECT_NE(got.out.find("x-forwarded-for: " + address + "\n"), std::string::npos) << got.out;

    // The service is told that its connection closes after the answer, and
    // closes it first, also one that closes a moment after its answer: the
    // closed connections wait out TIME_WAIT on the service's side, never
    // among the front's own ports, which thousands of requests a second
    // would fill. What the service says of its own connection is not passed
    // on: the client's connection serves on.
    EXPECT_NE(got.out.find("connection: close\n"), std::string::npos) << got.out;
    const Ran closing = in_dir(dir, "/usr/bin/curl",
                               {"-sS", "--max-time", "10", "--cacert", ca.string(), "--resolve", resolve,
                                "https://" + name + "/closing", "--next", "-sS", "--max-time", "10", "--cacert",
                                ca.string(), "--resolve", resolve, "-w", "%{num_connects}",
                                "https://" + name + "/closing"});
    EXPECT_EQ(closing.status, 0) << closing.err;
    EXPECT_EQ(closing.out, "bye\nbye\n0");
    Ran waiting;
    const bool on_service_side = co_await eventually(
        [&] {
          waiting = in_dir(dir, "/usr/bin/ss", {"-Htan", "state", "time-wait", "sport", "=", ":" + port});
          return waiting.out.find("127.0.0.1:" + port + " ") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(on_service_side) << waiting.out << waiting.err;
    const Ran on_front_side = in_dir(dir, "/usr/bin/ss", {"-Htan", "state", "time-wait", "dport", "=", ":" + port});
    EXPECT_EQ(on_front_side.out, "") << "the front closed first";

    // A service that keeps its connection open, saying nothing of closing,
    // holds back no request of the client's kept-alive connection: the
    // front does not wait for its close (2 seconds at most) before it takes
    // the next one.
    const Ran kept = in_dir(dir, "/usr/bin/curl",
                            {"-sS", "--max-time", "10", "--cacert", ca.string(), "--resolve", resolve,
                             "https://" + name + "/keeps", "--next", "-sS", "--max-time", "10", "--cacert",
                             ca.string(), "--resolve", resolve, "-w", "%{num_connects} %{time_total}",
                             "https://" + name + "/keeps"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.out.starts_with("kept\nkept\n0 ")) << kept.out;
    const double second_took = std::atof(kept.out.substr(kept.out.rfind(' ') + 1).c_str());
    EXPECT_LT(second_took, 1.0) << kept.out;

    // Bodies larger than the front's buffers pass unchanged both ways, and
    // the next request on the same kept-alive connection gets its own answer.
    {
      std::ofstream body(dir / "body", std::ios::binary);
      std::uint32_t x = 12345;
      for (int i = 0; i < 300 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        body.put(static_cast<char>(x >> 24));
      }
    }
    const Ran posted = in_dir(dir, "/usr/bin/curl",
                              {"-sS", "--max-time", "10", "--cacert", ca.string(), "--resolve", resolve,
                               "--data-binary", "@" + (dir / "body").string(), "-o", (dir / "back").string(),
                               "https://" + name + "/up", "--next", "-sS", "--max-time", "10", "--cacert", ca.string(),
                               "--resolve", resolve, "-w", "%{num_connects}", "https://" + name + "/after"});
    EXPECT_EQ(posted.status, 0) << posted.err;
    EXPECT_TRUE(quorvel::testing::file_text(dir / "back") == quorvel::testing::file_text(dir / "body"));
    EXPECT_TRUE(posted.out.starts_with("GET /after HTTP/1.1\n")) << posted.out;
    EXPECT_TRUE(posted.out.ends_with("\n0")) << posted.out;  // no new connection for it

    // A client that expects "100 Continue" holds its body back until the
    // service's interim answer reaches it; curl is told to wait far longer
    // than this test lasts, so only that answer can release the body. The
    // final answer comes after it, and the connection serves on.
    const Ran expected =
        in_dir(dir, "/usr/bin/curl",
               {"-sSv", "--max-time", "30", "--expect100-timeout", "600", "--cacert", ca.string(), "--resolve", resolve,
                "-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "body").string(), "-o",
                (dir / "continued").string(), "-w", "%{response_code} ", "https://" + name + "/continue", "--next",
                "-sS", "--max-time", "10", "--cacert", ca.string(), "--resolve", resolve, "-w", "%{num_connects}",
                "https://" + name + "/next"});
    EXPECT_EQ(expected.status, 0) << expected.err;
    EXPECT_NE(expected.err.find("< HTTP/1.1 100 Continue\r\n"), std::string::npos) << expected.err;
    EXPECT_TRUE(quorvel::testing::file_text(dir / "continued") == quorvel::testing::file_text(dir / "body"));
    EXPECT_TRUE(expected.out.starts_with("200 GET /next HTTP/1.1\n")) << expected.out;
    EXPECT_TRUE(expected.out.ends_with("\n0")) << expected.out;

    // A final answer that comes first reaches the client at once, which then
    // never sends its body.
    const Ran refused_body = in_dir(dir, "/usr/bin/curl",
                                    {"-sSi", "--max-time", "30", "--expect100-timeout", "600", "--cacert",
                                     ca.string(), "--resolve", resolve, "-H", "Expect: 100-continue", "--data-binary",
                                     "@" + (dir / "body").string(), "https://" + name + "/refuse"});
    EXPECT_EQ(refused_body.status, 0) << refused_body.err;
    EXPECT_TRUE(refused_body.out.starts_with("HTTP/1.1 413 ")) << refused_body.out;
    EXPECT_TRUE(refused_body.out.ends_with("\r\n\r\nno uploads here\n")) << refused_body.out;

    // An answer's body is passed on as it comes: an event reaches the
    // client while the stream stays open.
    {
      std::ofstream(dir / "client.py") << tls_client;
    }
    const auto client = [&](const std::string& what) {
      return std::vector<std::string>{(dir / "client.py").string(), ca.string(), address, name, what};
    };
    const Ran streamed = in_dir(dir, "/usr/bin/python3", client("events"));
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.out, "HTTP/1.1 200 OK\n");

    // A client that never answers the front's close of TLS does not keep
    // the connection.
    const Ran lingered = in_dir(dir, "/usr/bin/python3", client("linger"));
    EXPECT_EQ(lingered.status, 0) << lingered.err;
    EXPECT_EQ(lingered.out, "0\n");

    // An upgrade is joined end to end.
    const Ran upgraded = in_dir(dir, "/usr/bin/python3", client("upgrade"));
    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_EQ(upgraded.out, "HTTP/1.1 101 Switching Protocols\nboth ways through the front\n");

    // A name that nothing is served under.
    const Ran other = in_dir(dir, "/usr/bin/curl",
                             {"-sS", "-k", "-i", "--max-time", "10", "--resolve", "files.office.quorvel:443:" + address,
                              "https://FILES.office.quorvel/"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("HTTP/1.1 404"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << other.out;
    EXPECT_TRUE(other.out.ends_with("\r\n\r\nthis machine serves nothing at files.office.quorvel\n")) << other.out;

    // A front under the machine's own name takes every other name from
    // then on; nothing listens on its port.
    const std::string dead_port = std::to_string(unused_port());
    const Ran nameless =
        in_dir(nas_state, "quorveld", {"--state-dir", nas_state.string(), "https", "serve", dead_port});
    EXPECT_EQ(nameless.status, 0) << nameless.err;
    // curl's answer under another name, asked again (each within
    // `max_time`) until it holds `wanted` or `limit` passed.
    const auto other_name_answer = [&](std::string wanted, std::string max_time,
                                       std::chrono::seconds limit) -> Task<Ran> {
      Ran out;
      (void)co_await eventually(
          [&] {
            out = in_dir(dir, "/usr/bin/curl",
                         {"-sS", "-k", "-i", "--max-time", max_time, "--resolve", "files.office.quorvel:443:" + address,
                          "https://files.office.quorvel/"});
            return out.out.find(wanted) != std::string::npos;
          },
          limit);
      co_return out;
    };
    const Ran refused = co_await other_name_answer("HTTP/1.1 502", "10", std::chrono::seconds(30));
    EXPECT_NE(refused.out.find("HTTP/1.1 502"), std::string::npos) << refused.out << refused.err;
    EXPECT_TRUE(refused.out.ends_with("\r\n\r\nnothing answers at 127.0.0.1:" + dead_port +
                                      ": Connection refused (os error 111)\n"))
        << refused.out;

    // What `quorveld https` shows of it.
    const Ran status = in_dir(nas_state, "quorveld", {"--state-dir", nas_state.string(), "https"});
    EXPECT_EQ(status.status, 0) << status.err;
    const std::string folder_text = (nas_state / "https").string();
    const std::vector<std::string> lines{"names: " + name + "\n",
          "this computer does not trust the network's authorities through the agent (`quorveld https trust on`)\n",
          "certificate: " + folder_text + "/machine.crt\n", "key:         " + folder_text + "/machine.key\n",
          "both:        " + folder_text + "/machine.pem\n", "serves " + name + " -> " + port + " on port 443\n",
          "serves its own name -> " + dead_port + " on port 443\n",
          "only this machine's administrator chooses what it serves (`quorveld https admins on` lets admins)\n"};
    for (const auto& line : lines) EXPECT_NE(status.out.find(line), std::string::npos) << line << status.out;
    EXPECT_NE(status.out.find("\nvalid until 20"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nbehind this machine: printer.office.quorvel, until 20"), std::string::npos)
        << status.out;

    // A service whose queue of connections is full leaves the front's
    // connection under way (its first packet goes unanswered): the front
    // waits for it, and gives up at the limit.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_size = sizeof at;
    REQUIRE_OR_END(full >= 0 && held >= 0 && ::bind(full, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                       ::listen(full, 0) == 0 &&
                       ::getsockname(full, reinterpret_cast<sockaddr*>(&at), &at_size) == 0 &&
                       ::connect(held, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0,
                   "a listener with its one place taken");
    const std::string full_port = std::to_string(ntohs(at.sin_port));
    const Ran queued = in_dir(nas_state, "quorveld", {"--state-dir", nas_state.string(), "https", "serve", full_port});
    EXPECT_EQ(queued.status, 0) << queued.err;
    const Ran unanswered = co_await other_name_answer(":" + full_port + ": ", "30", std::chrono::seconds(60));
    ::close(held);
    ::close(full);
    EXPECT_NE(unanswered.out.find("HTTP/1.1 502"), std::string::npos) << unanswered.out << unanswered.err;
    EXPECT_TRUE(unanswered.out.ends_with("\r\n\r\nnothing answers at 127.0.0.1:" + full_port +
                                         ": no answer within 10 seconds\n"))
        << unanswered.out;

    // The chain the machine keeps verifies under the authority's name
    // constraints; its key never left the machine.
    const fs::path folder = nas_state / "https";
    const auto blocks = https::certificate_blocks(quorvel::testing::file_text(folder / "machine.crt"));
    CO_ASSERT_TRUE(blocks && blocks->size() == 2);
    quorvel::testing::must(write_private_file(dir / "leaf.pem", https::certificate_pem(blocks->front())));
    const Ran verified =
        in_dir(dir, "/usr/bin/openssl",
               {"verify", "-CAfile", ca.string(), "-purpose", "sslserver", (dir / "leaf.pem").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // The printer's chain came in the same ask, for the printer's own key.
    const auto printer_blocks =
        https::certificate_blocks(quorvel::testing::file_text(folder / "behind" / (printer + ".crt")));
    CO_ASSERT_TRUE(printer_blocks && printer_blocks->size() == 2);
    quorvel::testing::must(write_private_file(dir / "printer.pem", https::certificate_pem(printer_blocks->front())));
    const Ran printer_verified = in_dir(dir, "/usr/bin/openssl",
                                        {"verify", "-CAfile", ca.string(), "-purpose", "sslserver",
                                         (dir / "printer.pem").string()});
    EXPECT_EQ(printer_verified.status, 0) << printer_verified.out << printer_verified.err;
    const Ran same_key =
        in_dir(dir, "/usr/bin/openssl", {"x509", "-noout", "-pubkey", "-in", (dir / "printer.pem").string()});
    const Ran printer_key = in_dir(dir, "/usr/bin/openssl", {"pkey", "-pubout", "-in", (dir / "printer.key").string()});
    EXPECT_EQ(same_key.out, printer_key.out);
    EXPECT_TRUE(quorvel::testing::file_text(folder / "machine.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_FALSE(fs::exists(folder / "machine.key.new"));
    EXPECT_EQ(quorvel::testing::file_text(folder / "machine.asked"), name);

    // The daemon stops cleanly while connections through the front are
    // open, in the middle of an upgraded stream and of a request's body.
    quorvel::testing::Program holding(dir, client("hold"), {}, "/usr/bin/python3");
    EXPECT_TRUE(holding.wait_for_lines(1, std::chrono::seconds(30))) << holding.err();
    const int stopped = co_await nas.stop();
    EXPECT_EQ(stopped, 0) << nas.err();
    app.stop();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
