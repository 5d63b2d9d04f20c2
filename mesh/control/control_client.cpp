/*
 * Carries one question to the control plane and turns what comes back into an answer or an Error.
 * control_request is the main road: connect_control makes the connection, round_trip does the
 * exchange, and an Error answer becomes an error with a ControlRefused detail that control_refusal
 * can find later. send_settings builds on this and hands the answer to settings_taken, which
 * judges whether the server understood the change. Nothing is kept between calls: connection,
 * request and answer live in the coroutine frames of the call.
 */
#include "mesh/control/control_client.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "mesh/connection_errors.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

Task<Result<std::shared_ptr<p2p::Connection>>> connect_once(p2p::Endpoint& endpoint, proto::EndpointId control) {
  std::string protocol(control_protocol_name);
  co_return co_await endpoint.connect(control, std::move(protocol));
}

// Steps 2 to 5 of a request: the stream, the request frame, the end of the
// sending side, the answer frame.
Task<Result<proto::ControlAnswer>> round_trip(p2p::Connection& conn, proto::ControlRequest request) {
  // conn is only a reference, so the caller must hold the connection until this ends;
  // control_request does so with its shared_ptr.
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error().context("opening stream"));
  // The write below gets a view of these bytes, so they stay in a local that lives across the
  // suspension.
  const auto body = proto::encode_control_request(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return fail(sent.error().to_error());
  // A control plane that answered at once may have stopped the stream before
  // this side finished it; the answer is there all the same.
  (void)co_await stream->send->finish();
  auto answer = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
  if (!answer) co_return fail(answer.error().to_error().context("reading control response"));
  auto decoded = proto::decode_control_answer(*answer);
  // A body that does not decode is wrapped as a FrameError, so that it reads like a failed frame
  // and carries the same context as a failed read.
  if (!decoded) {
    co_return fail(proto::FrameError(proto::FrameError::Codec{decoded.error()}).to_error().context(
        "reading control response"));
  }
  co_return std::move(*decoded);
}

}  // namespace

std::string ControlRefused::debug() const { return proto::diag_text(proto::ControlRefused{error}); }

Error control_refused(proto::ControlError error) {
  // The message is copied into the error before the next line moves the whole ControlError into
  // the detail; in the other order the text could be lost.
  Error e(error.message, ErrorKind::permission_denied);
  e.set_detail(std::make_shared<const ControlRefused>(std::move(error)));
  return e;
}

// The pointer leads into the detail that the error holds, so it must not be used once the error
// and its copies are gone.
const proto::ControlError* control_refusal(const Error& error) {
  const auto* refused = error.detail<ControlRefused>();
  return refused ? &refused->error : nullptr;
}

Error only_from_control() { return Error(std::string(only_from_control_text)); }

Error wrong_rules(Error error) {
  error.set_detail(std::make_shared<const WrongRules>());
  return error;
}

bool is_wrong_rules(const Error& error) { return error.detail<WrongRules>() != nullptr; }

Error unexpected_response(const proto::ControlAnswer& answer) {
  return Error(fmt::format("unexpected response: {}", proto::diag_text(answer)));
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_control(Clock& clock, p2p::Endpoint& endpoint,
                                                                const proto::EndpointId& control, Duration limit) {
  // Both error texts need the id after the wait. The copy in this frame does not depend on the
  // caller's object staying alive and unchanged that long.
  const proto::EndpointId id = control;
  auto connecting = connect_once(endpoint, id);
  auto conn = co_await with_timeout(clock, limit, std::move(connecting));
  if (conn) co_return std::move(*conn);
  // The deadline's own error is the only one of kind timed_out here: the
  // endpoint's failures say what failed in their text.
  if (conn.error() == deadline_elapsed()) co_return fail(control_connect_timeout(id));
  co_return fail(control_connect_error(id, conn.error()));
}

Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::ControlRequest request) {
  auto conn = co_await connect_control(clock, endpoint, control, limit);
  if (!conn) co_return fail(std::move(conn).error());
  auto asking = round_trip(**conn, std::move(request));
  // The result is looked at only after the close below, so that a failed exchange closes the
  // connection too; returning early here would skip that.
  auto answer = co_await std::move(asking);
  (*conn)->close(0, "done");
  if (!answer) co_return fail(std::move(answer).error());
  // The refusal points into the answer, so it is copied into the error while the answer still
  // exists.
  if (const auto* refusal = proto::answer_error(*answer)) co_return fail(control_refused(*refusal));
  co_return std::move(*answer);
}

Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::ControlRequestKind request) {
  proto::ControlRequest full{proto::control_protocol_version, std::move(request)};
  co_return co_await control_request(clock, endpoint, control, limit, std::move(full));
}

// An older control plane can answer without refusing what it does not know, so the answer itself
// is checked, and only for the parts the change names. With 30 days asked and 0 answered the first
// test fails; the same answer to a change of the update channel alone passes it, because
// keep_activity_days was not asked for.
Result<proto::NetworkSettings> settings_taken(const proto::control_request::ChangeSettings& change,
                                              const proto::control_answer::Settings& answer) {
  if (change.keep_activity_days && answer.keep_activity_days != *change.keep_activity_days) {
    return fail("the control plane is too old to remove old activity; update it first");
  }
  // A map size of 0 is how an older control plane answers: it never heard of the map.
  if ((change.reports || change.reports_log || change.map_size) && answer.map_size == 0) {
    return fail("the control plane is too old for the connection map; update it first");
  }
  if (change.update_channel && !answer.update_channel) {
    return fail("the control plane is too old for update channels; update it first");
  }
  proto::NetworkSettings out;
  out.approve_devices = answer.settings.approve_devices;
  out.max_device_age_secs = answer.settings.max_device_age_secs;
  out.keep_activity_days = answer.keep_activity_days;
  out.reports = answer.reports;
  out.map_size = answer.map_size;
  // A missing channel gets this far only when the change did not ask for one; the result then
  // keeps its default.
  if (answer.update_channel) out.update_channel = *answer.update_channel;
  return out;
}

Task<Result<proto::NetworkSettings>> send_settings(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::control_request::ChangeSettings change) {
  // The next line moves the change into the request, but settings_taken needs it once the answer
  // is there, so it is copied first.
  const proto::control_request::ChangeSettings asked = change;
  proto::ControlRequestKind request = std::move(change);
  auto answer = co_await control_request(clock, endpoint, control, limit, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  auto settings = answer_as<proto::control_answer::Settings>(std::move(*answer));
  if (!settings) co_return fail(std::move(settings).error());
  co_return settings_taken(asked, *settings);
}

}  // namespace quorvel::mesh
