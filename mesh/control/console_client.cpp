#include "mesh/control/console_client.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cctype>

#include "base/timeout.hpp"
#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

Task<Result<proto::ConsoleAnswer>> ask_over(p2p::Connection& conn, const std::vector<std::uint8_t>& body) {
  auto opened = co_await conn.open_bi_stream();
  if (!opened) co_return fail(std::move(opened).error());
  auto wrote = co_await proto::write_frame(*opened->send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  auto finished = co_await opened->send->finish();
  if (!finished) co_return fail(std::move(finished).error());
  auto answer = co_await proto::recv_frame_limited<proto::ConsoleAnswer>(*opened->recv, proto::MAX_FRAME_LEN);
  if (!answer) co_return fail(answer.error().to_error());
  co_return std::move(*answer);
}

Error unexpected(const proto::ConsoleAnswer& answer) {
  return Error(fmt::format("unexpected response: {}", proto::diag_text(answer)));
}

}  // namespace

Task<Result<proto::ConsoleAnswer>> ask_console(const RulesClient& client, proto::ConsoleRequest request) {
  p2p::ConnectOptions options;
  options.addresses = client.control_direct;
  std::string protocol(console_protocol_name);
  auto connect = client.endpoint->connect(client.control, std::move(protocol), options);
  auto conn = co_await with_timeout(real_clock(), client.limit, std::move(connect));
  if (!conn) {
    if (conn.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    if (conn.error().text().find("no service for") != std::string::npos)
      co_return fail("the control plane does not answer questions about a console on a website");
    co_return fail(fmt::format("connecting to the control plane {}: {}", crypto::to_hex(client.control),
                               conn.error().text()));
  }
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto ask = ask_over(**conn, body);
  auto answer = co_await with_timeout(real_clock(), client.limit, std::move(ask));
  (*conn)->close(0, "done");
  if (!answer) {
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error());
  }
  if (const auto* refused = std::get_if<proto::console_answer::Refused>(&*answer))
    co_return fail(refusal_error(refused->error));
  co_return std::move(*answer);
}

Task<Result<proto::console_answer::State>> console_state(const RulesClient& client) {
  const proto::ConsoleRequest status = proto::console_request::Status{};
  auto answer = co_await ask_console(client, status);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* state = std::get_if<proto::console_answer::State>(&*answer)) co_return std::move(*state);
  co_return fail(unexpected(*answer));
}

Task<Result<OpenedConsole>> open_website_console(const RulesClient& client, std::string website) {
  auto state = co_await console_state(client);
  if (!state) co_return fail(std::move(state).error());
  std::array<std::uint8_t, 32> secret{};
  crypto::random_bytes(secret);
  const auto hash = crypto::derive_key(crypto::contexts::console_secret_hash, secret);
  proto::console_request::Open open;
  std::copy(hash.begin(), hash.end(), open.secret.bytes.begin());
  const proto::ConsoleRequest request = open;
  auto answer = co_await ask_console(client, request);
  if (!answer) co_return fail(std::move(answer).error());
  if (!std::holds_alternative<proto::console_answer::Done>(*answer)) co_return fail(unexpected(*answer));
  auto address = website_console_address(website);
  if (!address) co_return fail(std::move(address).error());
  co_return OpenedConsole{std::move(*state), *address + "/#" + crypto::to_hex(secret)};
}

Task<Result<std::optional<proto::AskedWish>>> next_console_wish(const RulesClient& client) {
  const proto::ConsoleRequest waiting = proto::console_request::Waiting{};
  auto answer = co_await ask_console(client, waiting);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* waits = std::get_if<proto::console_answer::Waits>(&*answer)) co_return std::move(waits->wish);
  co_return fail(unexpected(*answer));
}

Result<std::string> website_console_address(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!t.empty() && t.back() == '/') t.pop_back();
  std::string_view rest;
  if (t.starts_with("https://")) {
    rest = std::string_view(t).substr(8);
  } else if (t.starts_with("http://")) {
    rest = std::string_view(t).substr(7);
    const auto host = rest.substr(0, rest.find(':'));
    if (host != "127.0.0.1") return fail("without https:// only 127.0.0.1 is allowed");
  } else {
    return fail("it has to begin with https://");
  }
  const auto colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; };
  if (host.empty() || !std::all_of(host.begin(), host.end(), name_char))
    return fail("it has to be a name, perhaps with a port, and nothing after it");
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    for (char c : port) {
      if (c == '/' || c == '?' || c == '#') return fail("it has to be a name, perhaps with a port, and nothing after it");
    }
    const bool number = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                        std::stoul(std::string(port)) <= 65535;
    if (!number) return fail("the port is not a number");
  }
  return t;
}

}  // namespace quorvel::mesh
