#include "daemon/run/request_kinds.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>

#include "base/overload.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;
using proto::Permission;

std::string hex_prefix(const proto::SessionId& id, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes && i < id.size(); ++i) out += fmt::format("{:02x}", id[i]);
  return out;
}

std::string program_label(const std::optional<std::vector<std::string>>& command) {
  return command ? proto::shell_join(*command) : std::string("default shell");
}

// An administrator's file request as the plain request of the same name.
proto::AgentRequest plain_request(const proto::FileRequest& op) {
  return std::visit([](const auto& r) { return proto::AgentRequest(r); }, op);
}

std::vector<std::string> keep_awake_words(const rq::KeepAwake& request) {
  std::vector<std::string> words{"quorvel", "awake"};
  if (auto on = keep_awake_value(request)) words.push_back(*on ? "on" : "off");
  return words;
}

}  // namespace

std::string_view request_kind_name(const proto::AgentRequest& request) {
  static constexpr std::string_view names[] = {"info",     "exec",          "shell",  "shell resume", "stat",
                                               "list",     "download",      "upload", "administrator", "keep awake",
                                               "run",      "screen",        "change", "logs",         "clear logs",
                                               "as an account"};
  static_assert(std::size(names) == std::variant_size_v<proto::AgentRequestKind>);
  return names[request.kind().index()];
}

std::optional<bool> keep_awake_value(const rq::KeepAwake& request) {
  // An absent value only asks for the state.
  if constexpr (std::is_same_v<decltype(request.on), bool>) {
    return request.on;
  } else {
    return request.on;
  }
}

NeededPermissions needed_permissions(const proto::AgentRequest& request) {
  return std::visit(
      Overload{
          [](const rq::Info&) -> NeededPermissions { return {}; },
          [](const rq::Exec&) -> NeededPermissions { return {Permission::Exec, std::nullopt}; },
          [](const rq::Shell&) -> NeededPermissions { return {Permission::Shell, std::nullopt}; },
          [](const rq::ShellResume&) -> NeededPermissions { return {Permission::Shell, std::nullopt}; },
          [](const rq::Stat&) -> NeededPermissions { return {Permission::Read, std::nullopt}; },
          [](const rq::List&) -> NeededPermissions { return {Permission::Read, std::nullopt}; },
          [](const rq::Download&) -> NeededPermissions { return {Permission::Read, std::nullopt}; },
          [](const rq::Upload&) -> NeededPermissions { return {Permission::Write, std::nullopt}; },
          [](const rq::Administrator& a) -> NeededPermissions {
            const bool writes =
                std::holds_alternative<rq::Upload>(a.request) || std::holds_alternative<rq::Change>(a.request);
            return {writes ? Permission::Write : Permission::Read, Permission::Shell};
          },
          [](const rq::KeepAwake& k) -> NeededPermissions {
            if (!keep_awake_value(k)) return {};
            return {Permission::Exec, std::nullopt};
          },
          [](const rq::Run&) -> NeededPermissions { return {Permission::Exec, std::nullopt}; },
          [](const rq::Screen&) -> NeededPermissions { return {Permission::Screen, std::nullopt}; },
          [](const rq::Change&) -> NeededPermissions { return {Permission::Write, std::nullopt}; },
          [](const rq::Logs&) -> NeededPermissions { return {Permission::Read, std::nullopt}; },
          [](const rq::ClearLogs&) -> NeededPermissions { return {Permission::Write, std::nullopt}; },
          [](const rq::AsAccount&) -> NeededPermissions { return {Permission::Exec, std::nullopt}; },
      },
      request.kind());
}

std::vector<std::string> describe_file_change(const proto::FileChange& change) {
  return std::visit(Overload{
                        [](const proto::file_change::NewFolder& c) {
                          return std::vector<std::string>{"quorvel", "new-folder", c.path};
                        },
                        [](const proto::file_change::Move& c) {
                          return std::vector<std::string>{"quorvel", "move", c.from, c.to};
                        },
                        [](const proto::file_change::Delete& c) {
                          return std::vector<std::string>{"quorvel", "delete", c.path};
                        },
                        [](const proto::file_change::Save& c) {
                          return std::vector<std::string>{"quorvel", "save", c.path};
                        },
                    },
                    change);
}

std::string describe_request(const proto::AgentRequest& request) {
  return std::visit(
      Overload{
          [](const rq::Info&) -> std::string { return "info"; },
          [](const rq::Exec& e) -> std::string { return "exec " + proto::shell_join(e.argv); },
          [](const rq::Shell& s) -> std::string {
            return s.argv ? "shell " + proto::shell_join(*s.argv) : std::string("shell");
          },
          [](const rq::ShellResume& a) -> std::string { return "shell resume [" + hex_prefix(a.session_id, 4) + "]"; },
          [](const rq::Stat& s) -> std::string { return "stat " + s.path; },
          [](const rq::List& l) -> std::string { return "list " + l.path; },
          [](const rq::Download& d) -> std::string { return "download " + d.path; },
          [](const rq::Upload& u) -> std::string { return "upload " + u.request.path; },
          [](const rq::Administrator& a) -> std::string {
            return describe_request(plain_request(a.request)) + " as administrator";
          },
          [](const rq::KeepAwake& k) -> std::string { return proto::shell_join(keep_awake_words(k)); },
          [](const rq::Run& r) -> std::string { return "run " + r.command; },
          [](const rq::Screen& s) -> std::string { return s.view_only ? "screen view-only" : "screen"; },
          [](const rq::Change& c) -> std::string {
            auto words = describe_file_change(c.change);
            words.erase(words.begin());
            return proto::shell_join(words);
          },
          [](const rq::Logs&) -> std::string { return "logs"; },
          [](const rq::ClearLogs&) -> std::string { return "logs --clear"; },
          [](const rq::AsAccount& a) -> std::string {
            const std::string inner = a.request ? describe_request(*a.request) : std::string("info");
            return inner + " as " + a.account;
          },
      },
      request.kind());
}

proto::Outcome outcome_of_answer(const proto::AgentAnswer& answer) {
  using namespace proto::outcome;
  return std::visit(
      Overload{
          [](const proto::agent_answer::Exec& e) -> proto::Outcome {
            if (e.result.timed_out) return Failed{fmt::format("timed out after {} ms", e.result.duration_ms)};
            if (e.result.exit_code) return Ok{fmt::format("exit {}", *e.result.exit_code)};
            return Ok{"killed by a signal"};
          },
          [](const proto::agent_answer::List& l) -> proto::Outcome {
            return Ok{fmt::format("{} entries", l.listing.entries.size())};
          },
          [](const proto::agent_answer::LogsCleared& c) -> proto::Outcome {
            if (c.failed.empty()) return Ok{fmt::format("{} logs emptied", c.cleared.size())};
            return Failed{fmt::format("{} logs emptied; not {}", c.cleared.size(), fmt::join(c.failed, "; "))};
          },
          [](const proto::agent_answer::Error& e) -> proto::Outcome {
            if (e.body.code == proto::ErrorCode::Forbidden) return Failed{e.body.message};
            return Refused{e.body.message};
          },
          [](const auto&) -> proto::Outcome { return Ok{""}; },
      },
      answer);
}

std::optional<proto::AuditEvent> request_audit_event(const proto::AgentRequest& request, proto::Outcome outcome) {
  namespace ev = proto::audit_event;
  using Words = std::vector<std::string>;
  return std::visit(
      Overload{
          [&](const rq::Info&) -> std::optional<proto::AuditEvent> {
            return ev::Exec{Words{"quorvel", "info"}, std::nullopt, std::move(outcome)};
          },
          [&](const rq::Exec& e) -> std::optional<proto::AuditEvent> {
            return ev::Exec{e.argv, e.cwd, std::move(outcome)};
          },
          [&](const rq::Shell& s) -> std::optional<proto::AuditEvent> {
            return ev::ShellStart{"", program_label(s.argv), std::move(outcome)};
          },
          [&](const rq::ShellResume&) -> std::optional<proto::AuditEvent> { return std::nullopt; },
          [&](const rq::Stat& s) -> std::optional<proto::AuditEvent> { return ev::Stat{s.path, std::move(outcome)}; },
          [&](const rq::List& l) -> std::optional<proto::AuditEvent> { return ev::List{l.path, std::move(outcome)}; },
          [&](const rq::Download& d) -> std::optional<proto::AuditEvent> {
            return ev::Download{d.path, d.offset, std::move(outcome)};
          },
          [&](const rq::Upload& u) -> std::optional<proto::AuditEvent> {
            return ev::Upload{u.request.path, u.request.size, std::move(outcome)};
          },
          [&](const rq::Administrator& a) -> std::optional<proto::AuditEvent> {
            return request_audit_event(plain_request(a.request), std::move(outcome));
          },
          [&](const rq::KeepAwake& k) -> std::optional<proto::AuditEvent> {
            return ev::Exec{keep_awake_words(k), std::nullopt, std::move(outcome)};
          },
          [&](const rq::Run& r) -> std::optional<proto::AuditEvent> {
            return ev::Exec{Words{r.command}, r.cwd, std::move(outcome)};
          },
          [&](const rq::Screen& s) -> std::optional<proto::AuditEvent> {
            return ev::ScreenStart{"", s.view_only, std::move(outcome)};
          },
          [&](const rq::Change& c) -> std::optional<proto::AuditEvent> {
            return ev::Exec{describe_file_change(c.change), std::nullopt, std::move(outcome)};
          },
          [&](const rq::Logs&) -> std::optional<proto::AuditEvent> {
            return ev::Exec{Words{"quorvel", "logs"}, std::nullopt, std::move(outcome)};
          },
          [&](const rq::ClearLogs&) -> std::optional<proto::AuditEvent> {
            return ev::Exec{Words{"quorvel", "logs", "--clear"}, std::nullopt, std::move(outcome)};
          },
          [&](const rq::AsAccount& a) -> std::optional<proto::AuditEvent> {
            if (!a.request) return std::nullopt;
            return request_audit_event(*a.request, std::move(outcome));
          },
      },
      request.kind());
}

}  // namespace quorvel::daemon
