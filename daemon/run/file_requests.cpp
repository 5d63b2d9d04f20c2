/*
 * Serves the file requests of a peer. Stat, list and change run as blocking tasks and give back
 * one answer, while downloads and uploads run over the request's stream under a permission watch
 * and append an audit record at their end. An administrator request wraps one of these operations
 * and passes it to a helper process, which needs both the operation's permission and Shell for as
 * long as it runs. Its refusals, failures and successes all end in finish_admin, which handles the
 * audit record and the returned error.
 */
#include "daemon/run/file_requests.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/files/file_change.hpp"
#include "daemon/files/listing.hpp"
#include "daemon/run/request_kinds.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;

proto::AgentAnswer error_answer(files::FileError error) {
  return aa::Error{proto::ErrorBody{error.code, std::move(error.message)}};
}

// An answer that broke the stream is the request's error as well.
Result<void> audited(Agent& agent, const proto::EndpointId& peer, proto::AuditEvent event,
                     std::optional<Error> error) {
  // Written before the error is looked at, so a transfer that broke off is on record as well.
  append_audit_record(*agent.audit, peer, std::move(event));
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

files::PermissionWatch permission_watch(const Agent& agent, const proto::EndpointId& peer,
                                        proto::Permission permission) {
  // Both functions carry their own copy of the check, so the watch can be moved into a transfer or
  // copied.
  PermissionCheck check{agent.trust, peer, permission};
  return files::PermissionWatch{
      [check] { return has_permission(check); },
      [check]() -> Task<void> { return wait_permission_lost(check); },
      std::string(permission_word(permission)),
  };
}

Task<proto::AgentAnswer> answer_stat(ServedRequest& served, const proto::AgentRequest& request) {
  const auto& stat = std::get<rq::Stat>(request.kind());
  auto files = served.agent.files;
  auto result =
      co_await blocking_task([&] { return files::stat_path(*files->protected_dirs, stat.path); }, served.doing);
  // There are two layers: the outer result fails when the task itself failed, the inner one is the
  // file error that goes to the peer with its code. answer_list and answer_change do the same.
  if (!result) co_return internal_answer("file task failed", result.error());
  if (!*result) co_return error_answer(std::move(*result).error());
  co_return aa::Stat{std::move(**result)};
}

Task<proto::AgentAnswer> answer_list(ServedRequest& served, const proto::AgentRequest& request) {
  const auto& list = std::get<rq::List>(request.kind());
  auto files = served.agent.files;
  auto result =
      co_await blocking_task([&] { return files::list_folder(*files->protected_dirs, list.path); }, served.doing);
  if (!result) co_return internal_answer("file task failed", result.error());
  if (!*result) co_return error_answer(std::move(*result).error());
  co_return aa::List{std::move(**result)};
}

Task<proto::AgentAnswer> answer_change(ServedRequest& served, const proto::AgentRequest& request) {
  const auto& change = std::get<rq::Change>(request.kind());
  auto files = served.agent.files;
  PermissionCheck check{served.agent.trust, served.peer, proto::Permission::Write};
  auto result = co_await blocking_task(
      [&] {
        // The permission is asked for again through this callback when the change is carried out,
        // not only when the request came in.
        return files::serve_file_change(files, served.peer, change.change, [&] { return has_permission(check); });
      },
      served.doing);
  if (!result) co_return internal_answer("file task failed", result.error());
  if (!*result) co_return error_answer(std::move(*result).error());
  co_return aa::Changed{std::move(**result)};
}

Task<Result<void>> serve_download(ServedRequest& served, proto::AgentRequest request) {
  auto download = std::get<rq::Download>(std::move(request.kind()));
  files::TransferEnds ends{*served.stream.send, served.stream.recv.get(), &served.stream};
  // Copied out because the download is moved into the transfer, while the audit record needs path
  // and offset afterwards.
  const std::string path = download.path;
  const std::uint64_t offset = download.offset;
  auto watch = permission_watch(served.agent, served.peer, proto::Permission::Read);
  const files::TransferOptions options{served.agent.transfer_idle};
  auto end = co_await files::send_download(served.agent.files, served.peer, ends, std::move(download), std::move(watch),
                                           options);
  co_return audited(served.agent, served.peer, proto::audit_event::Download{path, offset, std::move(end.outcome)},
                    std::move(end.error));
}

Task<Result<void>> serve_upload(ServedRequest& served, proto::AgentRequest request) {
  auto upload = std::get<rq::Upload>(std::move(request.kind())).request;
  files::TransferEnds ends{*served.stream.send, served.stream.recv.get(), &served.stream};
  const std::string path = upload.path;
  // The size stated in the request; the audit record shows this one and not a count of bytes
  // received.
  const std::uint64_t size = upload.size;
  auto watch = permission_watch(served.agent, served.peer, proto::Permission::Write);
  const files::TransferOptions options{served.agent.transfer_idle};
  auto end = co_await files::receive_upload(served.agent.files, served.peer, ends, std::move(upload), std::move(watch),
                                            options);
  co_return audited(served.agent, served.peer, proto::audit_event::Upload{path, size, std::move(end.outcome)},
                    std::move(end.error));
}

}  // namespace quorvel::daemon

namespace quorvel::daemon {
namespace {

// The pid is passed by value because this runs as a task of its own and may outlive the request.
// The reaping goes to run_blocking so that it does not hold up the other coroutines.
Task<void> reap_later(int pid) {
  co_await run_blocking([pid] { files::reap_admin_helper(pid); });
}

const Logger& admin_log() {
  static const Logger l = log_for("quorveld::admin::platform");
  return l;
}

// Everything not named here counts as reading, so a new kind of request that writes has to be
// added.
proto::Permission inner_permission(const proto::FileRequest& op) {
  const bool writes = std::holds_alternative<rq::Upload>(op) || std::holds_alternative<rq::Change>(op);
  return writes ? proto::Permission::Write : proto::Permission::Read;
}

// "as administrator: {}", or "as administrator" for an Ok without text.
proto::Outcome as_administrator(proto::Outcome outcome) {
  return std::visit(
      [](auto o) -> proto::Outcome {
        // Relies on the first field of each outcome being its text. A Failed with "no space"
        // becomes "as administrator: no space", and an Ok without text becomes just "as
        // administrator".
        std::string& text = std::get<0>(o.qv_fields());
        text = text.empty() && std::is_same_v<decltype(o), proto::outcome::Ok> ? std::string("as administrator")
                                                                               : "as administrator: " + text;
        return o;
      },
      std::move(outcome));
}

// The shared pointers are parameters, so both watches stay alive in this frame while their waits
// run.
Task<void> either_lost(std::shared_ptr<files::PermissionWatch> a, std::shared_ptr<files::PermissionWatch> b) {
  auto first = a->lost();
  auto second = b->lost();
  (void)co_await quorvel::detail::race_first(std::move(first), std::move(second));
}

// Both permissions, watched together.
files::PermissionWatch both_watched(files::PermissionWatch inner, files::PermissionWatch shell) {
  // Shared, since both functions of the combined watch use the same two watches.
  auto a = std::make_shared<files::PermissionWatch>(std::move(inner));
  auto b = std::make_shared<files::PermissionWatch>(std::move(shell));
  return files::PermissionWatch{
      [a, b] { return a->held() && b->held(); },
      [a, b]() -> Task<void> { return either_lost(a, b); },
      "",
  };
}

Task<Result<void>> finish_admin(ServedRequest& served, const proto::FileRequest& original, proto::Outcome outcome,
                                std::optional<Error> error) {
  proto::AgentRequest copy = rq::Administrator{std::string(), original};
  auto event = request_audit_event(copy, as_administrator(std::move(outcome)));
  // Some requests may give no event; the error is returned all the same.
  if (event) append_audit_record(*served.agent.audit, served.peer, std::move(*event));
  if (error) co_return fail(std::move(*error));
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> serve_administrator(ServedRequest& served, proto::AgentRequest request) {
  auto admin_request = std::get<rq::Administrator>(std::move(request.kind()));
  // The audit record names the paths as the peer sent them.
  const proto::FileRequest copy = admin_request.request;
  files::TransferEnds ends{*served.stream.send, served.stream.recv.get(), &served.stream};
  // Worked out before the request is moved into `op` below.
  const proto::Permission permission = inner_permission(admin_request.request);
  auto inner = permission_watch(served.agent, served.peer, permission);
  auto shell = permission_watch(served.agent, served.peer, proto::Permission::Shell);
  // Answers the peer and then records the refusal, so a request turned down before the helper runs
  // is audited too. The lambda borrows from this frame, so its task must be awaited here and not
  // spawned.
  auto refuse = [&](files::FileError error) -> Task<Result<void>> {
    auto end = co_await files::refuse_file_request(ends, std::move(error));
    co_return co_await finish_admin(served, copy, std::move(end.outcome), std::move(end.error));
  };

  proto::FileRequest op = std::move(admin_request.request);
  // Changes the paths in `op` itself; `copy` keeps those the peer sent.
  if (auto resolved = files::resolve_request_paths(op); !resolved) {
    files::FileError error = std::move(resolved).error();
    co_return co_await refuse(std::move(error));
  }
  // Does not queue: without a free slot the peer gets Busy at once. The slot is held until the
  // talk with the helper is over.
  auto slot = served.agent.admin->slots->try_acquire();
  if (!slot) {
    files::FileError busy{"the agent is already busy with other requests as the administrator",
                          proto::ErrorCode::Busy};
    co_return co_await refuse(std::move(busy));
  }

  // Takes copies, because the two single watches are needed later to name the permission that was
  // lost.
  const auto watch = both_watched(inner, shell);
  // Filled in by the task below, and read only when that task won the race.
  std::optional<files::FileResult<files::AdminHelper>> started;
  auto starting = [&]() -> Task<void> {
    started = co_await files::start_admin_helper(*served.agent.admin, admin_request.password);
  };
  bool start_won = false;
  // Checked first so that no helper is started for a permission already gone; start_won then stays
  // false and the request is refused.
  if (watch.held()) {
    auto start_task = starting();
    auto lost_task = watch.lost();
    start_won = co_await quorvel::detail::race_first(std::move(start_task), std::move(lost_task));
  }
  if (!start_won) {
    // Finds out which permission to name: if the operation's own is still held, it was Shell. With
    // both gone the operation's own is named.
    const Error lost =
        files::permission_lost(has_permission({served.agent.trust, served.peer, permission}) ? shell : inner);
    files::FileError forbidden{lost.text(), proto::ErrorCode::Forbidden};
    co_return co_await refuse(std::move(forbidden));
  }
  if (!*started) {
    files::FileError error = std::move(*started).error();
    co_return co_await refuse(std::move(error));
  }
  files::AdminHelper helper = std::move(**started);
  admin_log().info("serving a file request as the administrator peer={}", crypto::format_endpoint_id(served.peer));

  std::optional<Result<proto::Outcome>> talked;
  auto talking = [&]() -> Task<void> {
    talked = co_await files::talk_to_admin_helper(helper, op, *served.stream.send, served.stream.recv.get());
  };
  bool kept = false;
  // Permissions may have changed while the helper was starting, so they are checked again before
  // it is given the operation.
  if (watch.held()) {
    auto talk_task = talking();
    auto lost_task = watch.lost();
    kept = co_await quorvel::detail::race_first(std::move(talk_task), std::move(lost_task));
  }
  // From here on the steps are the same however the talk ended: this side's ends of the helper's
  // pipes are closed, then the process is reaped in the background so that the peer's answer does
  // not wait for its exit.
  const int pid = helper.pid;
  helper.input.reset();
  helper.output.reset();
  served.agent.tasks->spawn(reap_later(pid), "administrator helper");
  slot->release();
  if (!kept) {
    // Part of an answer may already be on the stream, so it is reset instead of being finished
    // like a complete one. There may be no QUIC stream behind it, hence the test.
    if (served.stream.quic) (void)served.stream.quic->reset(1);
    Error lost = files::permission_lost(has_permission({served.agent.trust, served.peer, permission}) ? shell : inner);
    proto::Outcome failed = proto::outcome::Failed{lost.text()};
    co_return co_await finish_admin(served, copy, std::move(failed), lost);
  }
  // The talk ran to its end but failed; its text goes into the record and the error back to the
  // caller.
  if (!*talked) {
    Error error = std::move(*talked).error();
    proto::Outcome failed = proto::outcome::Failed{error.text()};
    co_return co_await finish_admin(served, copy, std::move(failed), error);
  }
  // Only a completed talk finishes the stream. If that fails, the request returns the error, while
  // the record keeps the outcome of the talk.
  auto finished = co_await finish_agent_stream(served.stream);
  std::optional<Error> error;
  if (!finished) error = std::move(finished).error();
  co_return co_await finish_admin(served, copy, std::move(**talked), std::move(error));
}

}  // namespace quorvel::daemon
