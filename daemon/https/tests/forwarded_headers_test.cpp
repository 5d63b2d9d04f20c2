// The headers the front passes on, as the local service sees them.

#include <gtest/gtest.h>

#include "daemon/https/forwarded_headers.hpp"

namespace quorvel::daemon::https {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

http::fields fields_of(const Headers& headers) {
  http::fields out;
  for (const auto& [name, value] : headers) out.insert(name, value);
  return out;
}

Headers headers_of(const http::fields& fields) {
  Headers out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ForwardedHeaders, HopHeadersGoAndTheServiceLearnsWhereTheRequestCameFrom) {
  const auto client = *proto::IpAddr::parse("fd00::0:1");
  const struct {
    const char* what;
    Headers in;
    std::optional<std::string> host_override;
    std::optional<std::string> server_name;
    bool upgrade;
    Headers out;
  } cases[] = {
      {"named in Connection",
       {{"Host", "app"}, {"Connection", "keep-alive, X-Custom"}, {"X-Custom", "1"}, {"Keep-Alive", "5"},
        {"TE", "trailers"}, {"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-Proto", "http"}},
       {}, "app", false,
       {{"Host", "app"}, {"x-forwarded-for", "fd00::1"}, {"x-forwarded-host", "app"}, {"x-forwarded-proto", "https"}}},
      {"a WebSocket keeps its two headers",
       {{"Host", "app"}, {"Connection", "UpGrade, X-Other"}, {"Upgrade", "websocket"}, {"X-Other", "1"}},
       {}, {}, true,
       {{"Connection", "UpGrade, X-Other"}, {"Host", "app"}, {"Upgrade", "websocket"}, {"x-forwarded-for", "fd00::1"},
        {"x-forwarded-host", "app"}, {"x-forwarded-proto", "https"}}},
      {"Connection upgrade without Upgrade", {{"Connection", "upgrade"}}, {}, {}, false,
       {{"x-forwarded-for", "fd00::1"}, {"x-forwarded-proto", "https"}}},
      {"no Host: the server name is both", {{"X-Forwarded-Host", "evil"}}, {}, "nas.office.quorvel", false,
       {{"Host", "nas.office.quorvel"}, {"x-forwarded-for", "fd00::1"}, {"x-forwarded-host", "nas.office.quorvel"},
        {"x-forwarded-proto", "https"}}},
      {"the override replaces the client's Host", {{"Host", "nas.office.quorvel"}}, "nas", "nas.office.quorvel", false,
       {{"Host", "nas"}, {"x-forwarded-for", "fd00::1"}, {"x-forwarded-host", "nas.office.quorvel"},
        {"x-forwarded-proto", "https"}}},
      {"a Connection value that is not text is passed over",
       {{"Connection", "X-Custom, \xc3\xa9"}, {"X-Custom", "1"}, {"Upgrade", "websocket"}}, {}, {}, false,
       {{"X-Custom", "1"}, {"x-forwarded-for", "fd00::1"}, {"x-forwarded-proto", "https"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fields = fields_of(c.in);
    ServedFront front{mesh::rules::front_target::Port{3100}, std::nullopt, c.host_override};
    rewrite_forwarded_headers(fields, front, client, c.server_name);
    EXPECT_EQ(headers_of(fields), c.out);
    EXPECT_EQ(is_upgrade_request(fields), c.upgrade);
  }
}

}  // namespace
}  // namespace quorvel::daemon::https
