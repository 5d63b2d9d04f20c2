#include "daemon/run/file_requests.hpp"

#include "base/runtime.hpp"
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
  append_audit_record(*agent.audit, peer, std::move(event));
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

files::PermissionWatch permission_watch(const Agent& agent, const proto::EndpointId& peer,
                                        proto::Permission permission) {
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
  auto result = co_await run_blocking([&] { return files::stat_path(*files->protected_dirs, stat.path); });
  if (!result) co_return error_answer(std::move(result).error());
  co_return aa::Stat{std::move(*result)};
}

Task<proto::AgentAnswer> answer_list(ServedRequest& served, const proto::AgentRequest& request) {
  const auto& list = std::get<rq::List>(request.kind());
  auto files = served.agent.files;
  auto result = co_await run_blocking([&] { return files::list_folder(*files->protected_dirs, list.path); });
  if (!result) co_return error_answer(std::move(result).error());
  co_return aa::List{std::move(*result)};
}

Task<Result<void>> serve_download(ServedRequest& served, proto::AgentRequest request) {
  auto download = std::get<rq::Download>(std::move(request.kind()));
  files::TransferEnds ends{*served.stream.send, served.stream.recv.get(), &served.stream};
  const std::string path = download.path;
  const std::uint64_t offset = download.offset;
  auto end = co_await files::send_download(served.agent.files, served.peer, ends, std::move(download),
                                           permission_watch(served.agent, served.peer, proto::Permission::Read),
                                           {served.agent.transfer_idle});
  co_return audited(served.agent, served.peer, proto::audit_event::Download{path, offset, std::move(end.outcome)},
                    std::move(end.error));
}

Task<Result<void>> serve_upload(ServedRequest& served, proto::AgentRequest request) {
  auto upload = std::get<rq::Upload>(std::move(request.kind()));
  files::TransferEnds ends{*served.stream.send, served.stream.recv.get(), &served.stream};
  const std::string path = upload.path;
  const std::uint64_t size = upload.size;
  auto end = co_await files::receive_upload(served.agent.files, served.peer, ends, std::move(upload),
                                            permission_watch(served.agent, served.peer, proto::Permission::Write),
                                            {served.agent.transfer_idle});
  co_return audited(served.agent, served.peer, proto::audit_event::Upload{path, size, std::move(end.outcome)},
                    std::move(end.error));
}

}  // namespace quorvel::daemon
