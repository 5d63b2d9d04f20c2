#include "desktop/files/folder_pane.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/files/remote_path.hpp"
#include "mesh/file_client.hpp"
#include "mesh/session/agent_connection.hpp"

namespace quorvel::desktop::files {

namespace {

ListingResult listing_result(proto::DirListing listing, std::optional<std::string> select) {
  ListingResult out;
  out.path = normalize_remote_path(listing.path);
  out.entries.reserve(listing.entries.size());
  for (const auto& e : listing.entries) out.entries.push_back(list_entry(e));
  out.select = std::move(select);
  out.truncated = listing.truncated;
  return out;
}

bool may_name_a_file(const Error& error) {
  const auto* body = mesh::agent_error_body(error);
  return body && (body->code == proto::ErrorCode::InvalidRequest || body->code == proto::ErrorCode::NotFound ||
                  body->code == proto::ErrorCode::Io);
}

}  // namespace

Task<Result<std::shared_ptr<p2p::Connection>>> reach_machine(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                             const proto::EndpointId& id,
                                                             std::chrono::milliseconds limit) {
  if (!endpoint) co_return std::unexpected(Error("this computer has no connection to the network"));
  co_return co_await mesh::session::reach_agent(endpoint, id, limit);
}

Task<Result<ListingOutcome>> list_folder(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target,
                                         std::string path, std::optional<std::string> select) {
  auto conn = co_await reach_machine(endpoint, target.id);
  if (!conn) co_return ListingOutcome{describe_agent_error(conn.error(), FileOp::list, target.name, path)};
  const mesh::FileRequestOptions options{target.admin_password};
  auto listed = co_await mesh::list_remote_folder(**conn, path, options);
  std::optional<ListingOutcome> out;
  if (listed) {
    out = listing_result(std::move(*listed), std::move(select));
  } else if (may_name_a_file(listed.error())) {
    auto stat = co_await mesh::stat_remote_path(**conn, path, options);
    std::optional<std::string> parent;
    if (stat && stat->kind != proto::FileKind::Dir) parent = parent_remote_path(stat->path);
    if (parent) {
      auto up = co_await mesh::list_remote_folder(**conn, *parent, options);
      if (up) out = listing_result(std::move(*up), last_path_part(stat->path));
      else out = describe_agent_error(up.error(), FileOp::list, target.name, path);
    }
  }
  if (!out) out = describe_agent_error(listed.error(), FileOp::list, target.name, path);
  (*conn)->close(0, "done");
  co_return std::move(*out);
}

Task<Result<LinkOutcome>> resolve_link(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target, std::string path) {
  auto missing_target = [](AgentErrorText text) {
    if (text.remedy == Remedy::missing) text.title = "This link points to something that does not exist";
    return text;
  };
  auto conn = co_await reach_machine(endpoint, target.id);
  if (!conn) co_return LinkOutcome{missing_target(describe_agent_error(conn.error(), FileOp::read, target.name, path))};
  auto stat = co_await mesh::stat_remote_path(**conn, path, mesh::FileRequestOptions{target.admin_password});
  (*conn)->close(0, "done");
  if (!stat) co_return LinkOutcome{missing_target(describe_agent_error(stat.error(), FileOp::read, target.name, path))};
  co_return LinkOutcome{LinkTarget{target.id, stat->path, stat->size, stat->kind == proto::FileKind::Dir}};
}

FolderPane new_folder_pane(MachineTarget target) {
  FolderPane pane;
  pane.target = std::move(target);
  return pane;
}

void start_listing(FolderPane& pane, const JobContext& ctx, std::optional<std::string> select) {
  pane.listing_started = std::chrono::steady_clock::now();
  pane.job = spawn_ui_job<ListingOutcome>(ctx.executor, ctx.repaint,
                                          list_folder(ctx.endpoint, pane.target, pane.path, std::move(select)));
}

void open_path(FolderPane& pane, const JobContext& ctx, const std::string& path) {
  if (path == pane.path) {
    if (!pane.view) pane.new_folder = true;
    start_listing(pane, ctx, std::nullopt);
    return;
  }
  go_to_folder(pane, ctx, path, HowGo::fresh);
}

void go_to_folder(FolderPane& pane, const JobContext& ctx, const std::string& path, HowGo how) {
  auto select = child_toward(path, pane.path);
  std::string old = std::exchange(pane.path, path);
  if (how == HowGo::back) {
    pane.forward.push_back(std::move(old));
  } else {
    // A folder that never listed is no place to come back to.
    if (!pane.error && old != "~") pane.back.push_back(std::move(old));
    if (how == HowGo::fresh) pane.forward.clear();
  }
  pane.filter.clear();
  pane.new_folder = true;
  start_listing(pane, ctx, std::move(select));
}

void go_back(FolderPane& pane, const JobContext& ctx) {
  if (pane.back.empty()) return;
  auto path = std::move(pane.back.back());
  pane.back.pop_back();
  go_to_folder(pane, ctx, path, HowGo::back);
}

void go_forward(FolderPane& pane, const JobContext& ctx) {
  if (pane.forward.empty()) return;
  auto path = std::move(pane.forward.back());
  pane.forward.pop_back();
  go_to_folder(pane, ctx, path, HowGo::forward);
}

void go_up(FolderPane& pane, const JobContext& ctx) {
  if (auto parent = parent_remote_path(pane.path)) open_path(pane, ctx, *parent);
}

void refresh_listing(FolderPane& pane, const JobContext& ctx) {
  if (!pane.view) pane.new_folder = true;
  start_listing(pane, ctx, std::nullopt);
}

bool take_listing_result(FolderPane& pane, const ViewOptions& options) {
  auto outcome = take_job_result(pane.job);
  if (!outcome) return false;
  const bool new_folder = std::exchange(pane.new_folder, false);
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    pane.error = AgentErrorText{failed->text, "", Remedy::plain};
    pane.view.reset();
    return true;
  }
  auto& result = std::get<Done<ListingOutcome>>(*outcome).value;
  if (auto* error = std::get_if<AgentErrorText>(&result)) {
    pane.error = std::move(*error);
    pane.view.reset();
    return true;
  }
  auto& listing = std::get<ListingResult>(result);
  pane.error.reset();
  pane.path = listing.path;
  ListingView view = make_view(std::move(listing.entries), listing.truncated);
  if (!new_folder && pane.view) {
    // A refresh of the same folder keeps what was selected, by name.
    const auto& old = *pane.view;
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < old.entries.size(); ++i)
      if (old.selected[i]) names.push_back(old.entries[i].name);
    std::sort(names.begin(), names.end());
    auto first_named = [&](const std::optional<std::size_t>& was) -> std::optional<std::size_t> {
      if (!was) return std::nullopt;
      for (std::size_t i = 0; i < view.entries.size(); ++i)
        if (view.entries[i].name == old.entries[*was].name) return i;
      return std::nullopt;
    };
    for (std::size_t i = 0; i < view.entries.size(); ++i)
      view.selected[i] = std::binary_search(names.begin(), names.end(), std::string_view(view.entries[i].name));
    view.cursor = first_named(old.cursor);
    view.anchor = first_named(old.anchor);
  }
  apply_view(view, options, pane.filter);
  if (new_folder) pane.scroll_to_top = true;
  if (listing.select) {
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      if (view.entries[i].name != *listing.select) continue;
      if (view.is_visible(i)) {
        select_only(view, i);
        pane.scroll_to_cursor = true;
      }
      break;
    }
  }
  pane.view = std::move(view);
  return true;
}

void filter_changed(FolderPane& pane, const ViewOptions& options) {
  if (!pane.view) return;
  auto& view = *pane.view;
  apply_view(view, options, pane.filter);
  if (!trim(pane.filter).empty()) {
    if (view.visible.empty()) clear_selection(view);
    else select_only(view, view.visible.front());
  }
  pane.scroll_to_cursor = true;
}

float listing_elapsed(const FolderPane& pane) {
  if (!pane.job) return 0;
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - pane.listing_started).count();
}

}  // namespace quorvel::desktop::files
