/*
 * Serves one control stream: reads a single request frame, decodes it and sends it down one of
 * three ways. Watch and the sign-in requests take over both halves of the stream and answer for
 * themselves; the others go through handle_control_request and get one answer. A body that does
 * not decode is still searched for its request number, so that the refusal can name the request
 * and say which side needs an update. Answers leave through send_control_answer, which puts a time
 * limit on writing and finishing.
 */
#include "control/server/request_stream.hpp"

#include <array>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "control/server/dispatcher.hpp"
#include "control/server/frames.hpp"
#include "control/server/sign_in.hpp"
#include "control/server/watch.hpp"
#include "control/store/devices.hpp"
#include "proto/control_request.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// Bounds the finishing of the stream and, in send_control_answer, the writing and finishing
// together.
constexpr auto answer_limit = std::chrono::seconds(300);
constexpr auto request_limit = std::chrono::seconds(30);

// The place in this list is the request's number in the frame, so the order must match the encoded
// one: 0 is Join, 5 is Watch, 34 is ReportNow. A number past the end is taken for a request of a
// newer version.
constexpr std::array<std::string_view, 35> request_names = {
    "Join",         "Whoami",      "ListDevices", "CreateJoinKey", "RemoveDevice", "Watch",         "ListRules",
    "AddRule",      "RemoveRule",  "SetTags",     "QueryAudit",    "ListUsers",    "AddUser",       "RemoveUser",
    "SetUserRole",  "Login",       "ListKeys",    "RevokeKey",     "ApproveDevice", "ChangeSettings", "EmailStart",
    "EmailFinish",  "SignedRules", "Note",        "Relays",        "SetRelays",    "RunAs",         "EditRunAs",
    "RunAsReport",  "RunAsSealed", "LoginBrowser", "Sso",          "SetSso",       "ConnectionMap", "ReportNow"};

// Must stay the place of "Watch" in the list above; serve_control_stream uses it to choose the
// form of its error.
constexpr std::uint32_t watch_index = 5;

// The end of a varint within the first 10 bytes from `from`; none when it
// does not end there.
std::optional<std::size_t> varint_end(std::span<const std::uint8_t> body, std::size_t from) {
  // The last byte of a varint has its top bit clear; the result is the index just after it, where
  // the next field begins.
  for (std::size_t i = from; i < body.size() && i < from + 10; ++i) {
    if (body[i] < 0x80) return i + 1;
  }
  return std::nullopt;
}

// Takes the body by value, so that the coroutine itself owns the bytes until the write is over.
Task<Result<void>> write_answer_and_finish(Clock& clock, SendStream& send, std::vector<std::uint8_t> body) {
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return co_await finish_answer(clock, send, answer_limit);
}

}  // namespace

// An index past the list gives an empty name.
std::string_view request_name(std::uint32_t index) {
  return index < request_names.size() ? request_names[index] : std::string_view();
}

// Steps over the body's first varint and reads the second, without decoding the rest. The bytes
// 0x01 0x22 give start 1 and the value 34, which is ReportNow. It is used when the full decode has
// failed, so it must cope with bodies cut short and gives nothing for them.
std::optional<std::uint32_t> request_variant(std::span<const std::uint8_t> body) {
  auto start = varint_end(body, 0);
  if (!start) return std::nullopt;
  std::uint64_t value = 0;
  int shift = 0;
  for (std::size_t i = *start; i < body.size() && i < *start + 10; ++i) {
    const std::uint64_t part = body[i] & 0x7F;
    if (shift < 64) value |= part << shift;
    // Both range checks are needed. This one catches bits in the sixth byte and later; the fifth
    // byte starts at bit 28 and can still reach past bit 31, which the check on the whole value
    // catches.
    if (shift >= 32 && part != 0) return std::nullopt;
    if (body[i] < 0x80) {
      if (value > 0xFFFFFFFFULL) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
    shift += 7;
  }
  return std::nullopt;
}

// Writes the log line and the refusal for a request that did not decode. The device's name and
// version only make the texts clearer: if the lookup fails or the device is not enrolled, the
// defaults stay and the answer is sent all the same.
ControlError unknown_request_answer(const ControlServer& server, const EndpointId& peer, std::string_view protocol,
                                    std::optional<std::uint32_t> kind, std::string_view decode_error) {
  std::string name = "not enrolled";
  std::string version = "unknown";
  {
    auto locked = server.lock_store();
    auto device = store::store_get_device(locked, peer);
    if (device && *device) {
      name = (*device)->device.name;
      if ((*device)->version && !(*device)->version->empty()) version = *(*device)->version;
    }
  }
  std::string kind_text = "unreadable";
  // Number 35 is the first one past the list, so the control plane is the older side. A known
  // number, or none at all, gives the other message, which leaves open which side is older.
  const bool newer = kind && *kind >= request_names.size();
  if (kind) kind_text = newer ? fmt::format("#{} (unknown to this version)", *kind) : std::string(request_name(*kind));
  log().info(
      "cannot read a request from another version of Quorvel: {} device={} name={} version={} protocol={} kind={}",
      decode_error, short_id(peer), name, version, protocol, kind_text);
  const std::string who = version == "unknown" ? "this device" : fmt::format("Quorvel {} on this device", version);
  std::string message =
      newer ? fmt::format("the control plane (Quorvel {}) is older than {} and does not know its {} request {}: the "
                          "control plane needs an update",
                          server_version, who, protocol, kind_text)
            : fmt::format("the control plane (Quorvel {}) cannot read the {} request {} from {}: update Quorvel on "
                          "this device (or the control plane, if it is the older one)",
                          server_version, protocol, kind_text, who);
  return ControlError{ControlErrorCode::UnsupportedVersion, std::move(message)};
}

// Encodes the answer, then writes and finishes it under one deadline. Failures come back as errors
// for the caller to pass on; nothing is sent in place of the answer.
Task<Result<void>> send_control_answer(const ControlServer& server, SendStream& send,
                                       const proto::ControlAnswer& answer) {
  auto body = proto::encode_control_answer(answer);
  auto task = write_answer_and_finish(server.clock(), send, std::move(body));
  auto sent = co_await with_timeout(server.clock(), answer_limit, std::move(task));
  if (!sent) {
    // The stream can report a timeout of its own, so the text is compared as well: only the
    // deadline set here becomes the short message, and other errors pass through unchanged.
    if (sent.error().kind() == ErrorKind::timed_out && sent.error().text() == deadline_elapsed().text()) {
      co_return fail("timed out sending the answer");
    }
    co_return fail(std::move(sent).error());
  }
  co_return Result<void>{};
}

namespace {

Task<Result<void>> answer_error(const ControlServer& server, SendStream& send, ControlError error) {
  proto::ControlAnswer answer = proto::control_answer::Error{std::move(error)};
  co_return co_await send_control_answer(server, send, answer);
}

// Expects Login, EmailStart or LoginBrowser; for another kind the last get would throw. The flows
// receive both halves of the stream because they answer on it themselves.
Task<Result<void>> run_sign_in(ControlServer server, EndpointId peer, proto::ControlRequestKind request,
                               SendStream& send, RecvStream& recv) {
  auto flows = sign_in_of(server);
  // A server without sign-in set up still answers, with a refusal, so the device does not wait for
  // nothing.
  if (!flows) {
    ControlError refusal{ControlErrorCode::Invalid, std::string(no_sign_in_message)};
    co_return co_await answer_error(server, send, std::move(refusal));
  }
  if (auto* start = std::get_if<proto::control_request::EmailStart>(&request)) {
    co_return co_await flows->email_start(server, peer, std::move(*start), send, recv);
  }
  if (auto* login = std::get_if<proto::control_request::Login>(&request)) {
    co_return co_await flows->login(server, peer, std::move(*login), send, recv);
  }
  auto& browser = std::get<proto::control_request::LoginBrowser>(request);
  co_return co_await flows->login_browser(server, peer, std::move(browser), send, recv);
}

}  // namespace

// The order matters: the frame must decode before its version can be compared, and the kinds that
// take over the stream leave before the common path, which writes exactly one answer.
Task<Result<void>> serve_control_stream(ControlServer server, EndpointId peer, std::weak_ptr<p2p::Connection> conn,
                                        SendStream& send, RecvStream& recv) {
  auto body = co_await recv_frame_with_timeout(server.clock(), recv, control_request_max_bytes, request_limit);
  if (!body) {
    // The time limit and a broken frame arrive as two types of error. Neither gets an answer; the
    // stream just ends with the error.
    if (std::holds_alternative<TimedOut>(body.error())) co_return fail("timed out waiting for request");
    co_return fail(std::get<proto::FrameError>(body.error()).to_error());
  }
  auto request = proto::decode_control_request(*body);
  if (!request) {
    const auto kind = request_variant(*body);
    auto error = unknown_request_answer(server, peer, "control", kind, request.error().text());
    // A device that asked to watch reads watch events and not control answers, so the refusal must
    // go out as an event. A number that could not be read does not match and gets an ordinary
    // answer.
    if (kind == watch_index) {
      proto::WatchEvent event = proto::watch_event::Error{std::move(error)};
      auto event_body = proto::encode_body(event);
      auto wrote = co_await proto::write_frame(send, event_body);
      if (!wrote) co_return fail(wrote.error().to_error());
      auto finished = co_await send.finish();
      if (!finished) co_return fail(proto::closed_stream_error());
      co_return Result<void>{};
    }
    co_return co_await answer_error(server, send, std::move(error));
  }
  // A request can decode and still carry another protocol version; it is refused before anything
  // acts on it.
  if (request->version != proto::control_protocol_version) {
    ControlError refusal{ControlErrorCode::UnsupportedVersion,
                         fmt::format("control plane speaks version {}, got {}", proto::control_protocol_version,
                                     request->version)};
    co_return co_await answer_error(server, send, std::move(refusal));
  }
  auto& kind = request->request;
  if (auto* watch = std::get_if<proto::control_request::Watch>(&kind)) {
    auto info = std::move(watch->info);
    co_return co_await serve_watch(server, peer, std::move(conn), std::move(info), send, recv);
  }
  // These three exchange more than one answer's worth with the device or wait on others, so they
  // run in the sign-in flows and not in the handler below.
  if (std::holds_alternative<proto::control_request::Login>(kind) ||
      std::holds_alternative<proto::control_request::EmailStart>(kind) ||
      std::holds_alternative<proto::control_request::LoginBrowser>(kind)) {
    auto moved = std::move(kind);
    co_return co_await run_sign_in(server, peer, std::move(moved), send, recv);
  }
  // Only SetSso with settings needs the provider checked, which means waiting and so happens here,
  // ahead of the handler. Without settings the request goes straight on.
  if (auto* set_sso = std::get_if<proto::control_request::SetSso>(&kind); set_sso && set_sso->settings) {
    // The admin check comes first, so that a device without that right cannot set off a provider
    // check.
    auto admin = require_admin(server, peer);
    if (!admin) co_return co_await answer_error(server, send, std::move(admin).error());
    auto flows = sign_in_of(server);
    if (!flows) {
      ControlError refusal{ControlErrorCode::Invalid, std::string(no_sign_in_message)};
      co_return co_await answer_error(server, send, std::move(refusal));
    }
    // A copy, since the request itself still goes to the handler afterwards with its settings in
    // place.
    auto settings = *set_sso->settings;
    auto checked = co_await flows->check_provider(server, std::move(settings));
    if (!checked) co_return co_await answer_error(server, send, std::move(checked).error());
  }
  // Noted before the handler takes the request away.
  const bool sets_relays = std::holds_alternative<proto::control_request::SetRelays>(kind);
  // Moves the request out, so it may run only once. It holds references to this coroutine's
  // variables, which stay alive because the coroutine waits for the result on either path.
  auto handle = [&] { return handle_control_request(server, peer, std::move(kind)); };
  std::optional<Answered> answered;
  if (std::holds_alternative<proto::control_request::Join>(kind)) {
    // A join waits for the disk together with the joins queued beside it
    // (commit_together): on the blocking pool, so that the server's threads
    // serve the others meanwhile, whose joins then share that wait.
    auto on_pool = run_blocking(handle);
    auto got = co_await std::move(on_pool);
    answered.emplace(std::move(got));
  } else {
    answered.emplace(handle());
  }
  // A refusal from the handler becomes an Error answer, so the device hears back either way.
  proto::ControlAnswer answer = *answered
                                    ? std::move(**answered)
                                    : proto::ControlAnswer(proto::control_answer::Error{std::move(*answered).error()});
  // The result is kept and returned last: new relays are already stored, so the network is told of
  // them even when sending this answer failed.
  auto sent = co_await send_control_answer(server, send, answer);
  // The network's devices hear of new relays only once the admin's answer
  // is out: a device that moves to them replaces the endpoint it asked on.
  if (sets_relays && std::holds_alternative<proto::control_answer::Relays>(answer))
    if (auto caller = caller_device(server, peer)) announce_change(server, caller->network);
  co_return sent;
}

// Owns both stream halves while serve_control_stream works with references to them, so they must
// live until it returns. A failure is logged here and goes no further.
Task<void> control_stream_task(ControlServer server, Semaphore::Permit slot, EndpointId peer,
                               std::weak_ptr<p2p::Connection> conn, std::unique_ptr<SendStream> send,
                               std::unique_ptr<RecvStream> recv) {
  auto served = co_await serve_control_stream(server, peer, std::move(conn), *send, *recv);
  if (!served) log().info("control stream ended: {} peer={}", served.error().text(), hex_id(peer));
  // Gives the slot back only when the stream has been served, so a long watch keeps its slot until
  // it ends.
  slot.release();
}

}  // namespace quorvel::server
