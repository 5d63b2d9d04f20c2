#pragma once
// A relay's trace page for the public-address tests: a Python HTTPS server
// on 127.0.0.1 (any port) whose certificate for 127.0.0.1 is signed by an
// authority of the test (ca.pem in its folder). Every request prints its
// request line and head on one line of the server's output. Paths:
//   /cdn-cgi/trace   "fl=1", "h=relay", "ip=<address>", "ts=1" lines
//   /exact, /over    "ip=<address>" padded to 16384 and 16385 bytes
//   /none            lines without an address
//   /silent          never answers

#include <filesystem>
#include <memory>
#include <string>

#include "base/tests/program.hpp"
#include "base/tests/programs.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/tests/test_authority.hpp"

namespace quorvel::daemon::testing {

inline constexpr const char* trace_server_script = R"(
import http.server, ssl, sys, time
cert, key, address = sys.argv[1:4]
def padded(size):
    line = ("ip=" + address + "\n").encode()
    return line + b"x" * (size - len(line))
bodies = {
    "/cdn-cgi/trace": ("fl=1\nh=relay\nip=" + address + "\nts=1\n").encode(),
    "/exact": padded(16384),
    "/over": padded(16385),
    "/none": b"fl=1\nh=relay\n",
}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        print(self.requestline, "|", " ".join(k.lower() + "=" + v for k, v in self.headers.items()), flush=True)
        if self.path == "/silent":
            time.sleep(3600)
            return
        body = bodies.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("content-type", "text/plain")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)";

class TraceServer {
 public:
  explicit TraceServer(const std::string& address) {
    quorvel::testing::require_program("python3", "python3");
    const auto files = quorvel::testing::make_test_authority(dir_.path(), "relay.test", "IP:127.0.0.1");
    program_ = std::make_unique<quorvel::testing::Program>(
        dir_.path(),
        std::vector<std::string>{"-c", trace_server_script, files.server.string(), files.server_key.string(), address},
        std::map<std::string, std::string>{}, "/usr/bin/python3");
    if (!program_->wait_for_lines(1)) throw std::runtime_error("the trace server did not start: " + program_->err());
    const std::string first = program_->out();
    port_ = std::stoi(first.substr(first.find(' ') + 1));
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  std::string ca_pem() const { return quorvel::testing::file_text(ca()); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The requests so far, one a line, after the line with the port.
  std::string requests() const {
    const std::string out = program_->out();
    const auto end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
  }

 private:
  quorvel::testing::TempDir dir_;
  std::unique_ptr<quorvel::testing::Program> program_;
  int port_ = 0;
};

}  // namespace quorvel::daemon::testing
