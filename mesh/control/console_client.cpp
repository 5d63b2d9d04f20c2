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
  auto address = parse_website_address(website);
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

Result<std::string> parse_website_address(std::string_view text) {
  constexpr std::string_view not_a_name = "it has to be a name, perhaps with a port, and nothing after it";
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (space(text.back()) || text.back() == '/')) text.remove_suffix(1);
  if (text.empty()) return fail("it has to begin with https://");
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest;
  bool plain = false;
  if (t.starts_with("https://")) {
    rest = std::string_view(t).substr(8);
  } else if (t.starts_with("http://")) {
    rest = std::string_view(t).substr(7);
    plain = true;
  } else {
    return fail("it has to begin with https://");
  }
  const auto colon = rest.find(':');
  const std::string_view name = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535) return fail("the port is not a number");
  }
  if (name.empty() || name.size() > 253) return fail(std::string(not_a_name));
  for (std::size_t start = 0; start <= name.size();) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    const auto label_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), label_char))
      return fail(std::string(not_a_name));
    start = dot + 1;
  }
  if (plain && name != "127.0.0.1") return fail("without https:// only 127.0.0.1 is allowed");
  return t;
}

}  // namespace quorvel::mesh
