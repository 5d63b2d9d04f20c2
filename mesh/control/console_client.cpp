/*
 * Asks the control plane about the website console and turns its answers into results or errors.
 * The public questions go through ask_console, which dials, asks through ask_open_console, closes
 * the connection and makes a refusal an error; its callers then check that the answer is of the
 * kind they expect. ask_open_console alone serves a connection the caller keeps.
 * open_website_console joins several steps into a one-time link, and parse_website_address brings
 * addresses to the one form used here.
 */
#include "mesh/control/console_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "base/clean_text.hpp"
#include "base/quoted_text.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/console_secret.hpp"
#include "proto/diag.hpp"
#include "mesh/question.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

Error unexpected(const proto::ConsoleAnswer& answer) {
  return Error(fmt::format("unexpected response: {}", proto::diag_text(answer)));
}

// Whether a connection that stood was closed because the control plane has
// no service for the protocol.
bool service_missing(const Error& error) { return error.text().find("no service for") != std::string::npos; }

// After a failed handshake: whether the control plane is there on its main
// protocol, which means it lacks the console protocol. A handshake that
// finds no protocol in common does not say so in a way the endpoint passes
// on, so the control plane is asked this way.
Task<bool> speaks_control_only(const RulesClient& client) {
  // The connection is opened only to see whether it stands; no question is asked on it. If this
  // dial fails too, the answer is false and ask_console reports its own first error.
  auto dialling = dial_control_plane(client, std::string(control_protocol_name));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return false;
  (*conn)->close(0, "done");
  co_return true;
}

// An answer that must be Done.
Task<Result<void>> ask_done(const RulesClient& client, proto::ConsoleRequest request) {
  auto asking = ask_console(client, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  // ask_console has already turned a refusal into an error, so what fails here is an answer of
  // some other kind.
  if (!std::holds_alternative<proto::console_answer::Done>(*answer)) co_return fail(unexpected(*answer));
  co_return Result<void>{};
}

}  // namespace

// The detail object is what marks the error; is_console_locked looks for it, so the text can be
// reworded without breaking callers.
Error console_locked() {
  Error error{std::string(console_locked_text)};
  error.set_detail(std::make_shared<ConsoleLocked>());
  return error;
}

bool is_console_locked(const Error& error) { return error.detail<ConsoleLocked>() != nullptr; }

Task<Result<proto::ConsoleAnswer>> ask_open_console(p2p::Connection& connection, proto::ConsoleRequest request,
                                                    Duration limit, Clock& clock) {
  // Kept in this coroutine, so the request lives until the exchange has ended or timed out.
  const proto::ConsoleRequest asked = std::move(request);
  auto asking = ask_over_stream<proto::ConsoleAnswer>(connection, asked);
  // The limit covers the whole exchange on the stream. A Refused answer is returned here as a
  // normal value; ask_console is the one that makes it an error.
  co_return co_await with_timeout(clock, limit, std::move(asking));
}

Task<Result<proto::ConsoleAnswer>> ask_console(const RulesClient& client, proto::ConsoleRequest request) {
  const proto::ConsoleRequest asked = std::move(request);
  auto dialling = dial_control_plane(client, std::string(console_protocol_name));
  auto conn = co_await std::move(dialling);
  if (!conn) {
    // The order matters: a timeout is settled first, then an error that names the missing service.
    // Only a refused connection, which could mean either a missing protocol or no control plane,
    // costs a second dial.
    if (conn.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    if (service_missing(conn.error())) co_return fail(std::string(no_console_protocol_text));
    if (conn.error().kind() == ErrorKind::connection_refused) {
      auto asking = speaks_control_only(client);
      if (auto answered = co_await std::move(asking); answered) co_return fail(std::string(no_console_protocol_text));
    }
    co_return fail(std::move(conn).error());
  }
  std::shared_ptr<p2p::Connection> connection = std::move(*conn);
  // The client's limit starts anew here, after dialling, and runs on the real clock since none is
  // passed.
  auto asking = ask_open_console(*connection, asked, client.limit);
  auto answer = co_await std::move(asking);
  // Closed before the answer is looked at, so every path below leaves the connection closed.
  connection->close(0, "done");
  if (!answer) {
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    // Checked a second time because a connection can stand at first and be closed for lack of the
    // service only once it is used.
    if (service_missing(answer.error())) co_return fail(std::string(no_console_protocol_text));
    co_return fail(std::move(answer).error());
  }
  if (const auto* refused = std::get_if<proto::console_answer::Refused>(&*answer))
    co_return fail(refusal_error(refused->error));
  co_return std::move(*answer);
}

Task<Result<proto::console_answer::State>> console_state(const RulesClient& client) {
  const proto::ConsoleRequest status = proto::console_request::Status{};
  auto asking = ask_console(client, status);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  auto* state = std::get_if<proto::console_answer::State>(&*answer);
  if (!state) co_return fail(unexpected(*answer));
  // A missing site is left missing and is no error. One that is there is replaced by its normal
  // form, so callers can compare it with other parsed addresses.
  if (state->site) {
    auto site = parse_website_address(*state->site);
    if (!site) co_return fail(error_from_text(site.error().text()));
    state->site = std::move(*site);
  }
  co_return std::move(*state);
}

Task<Result<void>> close_console(const RulesClient& client) {
  const proto::ConsoleRequest close = proto::console_request::Close{};
  auto asking = ask_done(client, close);
  co_return co_await std::move(asking);
}

Task<Result<void>> answer_console_wish(const RulesClient& client, std::uint64_t wish, proto::WishOutcome outcome) {
  const proto::ConsoleRequest answer = proto::console_request::Answer{wish, std::move(outcome)};
  auto asking = ask_done(client, answer);
  co_return co_await std::move(asking);
}

Task<Result<OpenedConsole>> open_website_console(const RulesClient& client, std::string website) {
  auto stating = console_state(client);
  auto state = co_await std::move(stating);
  // Asked before opening, so a failure here leaves the console as it was. It also means that the
  // state returned at the end is the one from before this opening.
  if (!state) co_return fail(std::move(state).error());
  std::array<std::uint8_t, 32> secret{};
  // Without random bytes no link can be made, and nothing has been opened yet.
  if (auto drawn = crypto::random_bytes(secret); !drawn) co_return fail(std::move(drawn).error());
  // Only this hash goes to the control plane; the secret itself stays in this function until it is
  // put into the address.
  const auto hash = console_secret_hash(secret);
  proto::console_request::Open open;
  std::copy(hash.begin(), hash.end(), open.secret.bytes.begin());
  const proto::ConsoleRequest request = open;
  auto asking = ask_console(client, request);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (!std::holds_alternative<proto::console_answer::Done>(*answer)) co_return fail(unexpected(*answer));
  auto address = parse_website_address(website);
  if (!address) co_return fail(std::move(address).error());
  // The 32 secret bytes become 64 hexadecimal digits. They follow "#" because a browser does not
  // send that part of an address in its request.
  co_return OpenedConsole{std::move(*state), *address + "/#" + crypto::to_hex(secret)};
}

Task<Result<std::optional<proto::AskedWish>>> next_console_wish(const RulesClient& client) {
  const proto::ConsoleRequest waiting = proto::console_request::Waiting{};
  auto asking = ask_console(client, waiting);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  // An empty wish is a successful result: nothing is waiting for this device.
  if (auto* waits = std::get_if<proto::console_answer::Waits>(&*answer)) co_return std::move(waits->wish);
  co_return fail(unexpected(*answer));
}

namespace {

// The reason alone; parse_website_address says which text it was about.
Result<std::string> website_address(std::string_view text) {
  constexpr std::string_view not_a_name = "it has to be a name, perhaps with a port, and nothing after it";
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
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
  // The first colon splits name and port. A second colon, or a path after the port, lands in the
  // port part and fails there as not being digits.
  const auto colon = rest.find(':');
  const std::string_view name = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    // At most five digits are let through, so stoul cannot overflow. "70000" passes here and fails
    // the range check; "0" and "080" fail for their leading zero.
    const bool digits = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535) return fail("the port is not a number");
  }
  if (name.empty() || name.size() > 253) return fail(std::string(not_a_name));
  // Start may equal the length so that a final dot is caught: in "a." the second label begins at
  // 2, is empty and is refused. A name without a final dot leaves the loop because start ends one
  // past the length.
  for (std::size_t start = 0; start <= name.size();) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    const auto label_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // The allowed characters also keep out paths, queries and user names, since "/", "?" and "@"
    // are not among them.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), label_char))
      return fail(std::string(not_a_name));
    start = dot + 1;
  }
  if (plain && name != "127.0.0.1") return fail("without https:// only 127.0.0.1 is allowed");
  return t;
}

}  // namespace

Result<std::string> parse_website_address(std::string_view text) {
  auto address = website_address(text);
  // The message quotes the text as it was typed, not the trimmed and lowered form.
  if (!address) return fail(fmt::format("{} is not the address of a website: {}", quoted_text(text), address.error().text()));
  return address;
}

}  // namespace quorvel::mesh
