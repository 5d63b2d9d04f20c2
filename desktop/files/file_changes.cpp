/*
 * Sends the items to one machine one after another over one connection, collecting the names that
 * failed and the first problem. Failures are reported inside ChangeOutcome, so an empty `failed`
 * list means that all items went through.
 */
#include "desktop/files/file_changes.hpp"

#include "base/overload.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop::files {

namespace {

// The path the person sees for an item's change.
std::string change_path(const proto::FileChange& change) {
  namespace fc = proto::file_change;
  // A visitor for each kind of change; a move is known by where it came from.
  return std::visit(Overload{[](const fc::NewFolder& c) { return c.path; }, [](const fc::Move& c) { return c.from; },
                             [](const fc::Delete& c) { return c.path; }, [](const fc::Save& c) { return c.path; }},
                    change);
}

}  // namespace

Task<Result<ChangeOutcome>> change_files(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target,
                                         std::vector<ChangeItem> items) {
  ChangeOutcome out;
  auto conn = co_await reach_machine(endpoint, target.id);
  if (!conn) {
    // Without a connection no item was tried, so all of them count as failed.
    out.problem = describe_agent_error(conn.error(), FileOp::change, target.name,
                                       items.empty() ? std::string() : change_path(items.front().change));
    for (auto& item : items) out.failed.push_back(std::move(item.name));
    co_return out;
  }
  const mesh::FileRequestOptions options{target.admin_password};
  for (auto& item : items) {
    // Copied before the change is moved into the request, because a failure still needs it.
    const std::string path = change_path(item.change);
    auto done = co_await mesh::change_remote_file(**conn, std::move(item.change), options);
    if (done) continue;
    if (!out.problem) out.problem = describe_agent_error(done.error(), FileOp::change, target.name, path);
    out.failed.push_back(std::move(item.name));
  }
  (*conn)->close(0, "done");
  co_return out;
}

}  // namespace quorvel::desktop::files
