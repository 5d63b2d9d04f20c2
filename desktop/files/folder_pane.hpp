#pragma once
// One machine's folder on the Files page: where it is, its history, the
// listing shown and the job that lists the next one. Navigation keeps the
// old listing on screen until the new one arrives (`new_folder` tells a
// result for another folder from a refresh); a second navigation replaces
// the job, so only the last request is ever shown.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/files/agent_error_text.hpp"
#include "desktop/files/listing_view.hpp"
#include "desktop/state/page_jobs.hpp"
#include "p2p/endpoint.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop::files {

// The machine a pane, a transfer or a change acts on. A password, even an
// empty one, means as the machine's administrator; it stays in memory only.
struct MachineTarget {
  std::string name;
  std::optional<std::string> admin_password;
  proto::EndpointId id{};
};

// What a pane's jobs need of the application: its endpoint, and a way to
// ask for a frame when they are done.
struct JobContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<Repainter> repaint;
};

struct ListingResult {
  std::string path;
  std::vector<ListEntry> entries;
  std::optional<std::string> select;
  bool truncated = false;
};
using ListingOutcome = std::variant<ListingResult, AgentErrorText>;

// The time a request may take to reach the machine's agent.
inline constexpr auto reach_limit = std::chrono::seconds(20);

struct FolderPane {
  std::optional<ListingView> view;
  MachineTarget target;
  std::string path = "~";
  std::string filter;
  std::vector<std::string> back, forward;
  std::optional<AgentErrorText> error;
  std::chrono::steady_clock::time_point listing_started = std::chrono::steady_clock::now();
  std::optional<UiJob<ListingOutcome>> job;
  bool new_folder = false;
  bool scroll_to_cursor = false;
  bool scroll_to_top = false;
};

enum class HowGo : std::uint8_t { fresh, back, forward };

FolderPane new_folder_pane(MachineTarget target);
void start_listing(FolderPane& pane, const JobContext& ctx, std::optional<std::string> select);
void open_path(FolderPane& pane, const JobContext& ctx, const std::string& path);
void go_to_folder(FolderPane& pane, const JobContext& ctx, const std::string& path, HowGo how);
void go_back(FolderPane& pane, const JobContext& ctx);
void go_forward(FolderPane& pane, const JobContext& ctx);
void go_up(FolderPane& pane, const JobContext& ctx);
void refresh_listing(FolderPane& pane, const JobContext& ctx);
// Applies a finished listing; true when one was taken.
bool take_listing_result(FolderPane& pane, const ViewOptions& options);
void filter_changed(FolderPane& pane, const ViewOptions& options);
float listing_elapsed(const FolderPane& pane);

// A result for a pane: the listing, or the machine's refusal as a person
// reads it. Lists the folder of a path that names a file, with the file
// selected.
Task<Result<ListingOutcome>> list_folder(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target,
                                         std::string path, std::optional<std::string> select);

// Where a link row leads, found by asking the machine about the link's
// path: the page opens the folder, or the file in the editor or as a
// download.
struct LinkTarget {
  proto::EndpointId id{};
  std::string path;
  std::uint64_t size = 0;
  bool folder = false;
};
using LinkOutcome = std::variant<LinkTarget, AgentErrorText>;
Task<Result<LinkOutcome>> resolve_link(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target, std::string path);

// Opens an agent connection within `limit` (the reach limit unless given).
Task<Result<std::shared_ptr<p2p::Connection>>> reach_machine(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                             const proto::EndpointId& id,
                                                             std::chrono::milliseconds limit = reach_limit);

}  // namespace quorvel::desktop::files
