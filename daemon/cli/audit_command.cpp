/*
 * Shows or checks the audit log that lies in a state directory. Both modes first look whether the
 * log exists, and a directory without one counts as success. Showing reads all lines and prints
 * the last `tail` of them, oldest first; checking needs the device key of the same directory and
 * ends in a failure as soon as the report holds a problem.
 */
#include "daemon/cli/audit_command.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "crypto/device_key.hpp"
#include "crypto/encoding.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/audit/audit_line.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/audit/audit_verify.hpp"
#include "daemon/cli/output.hpp"
#include "mesh/rules/audit_sentences.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

// Six bytes of the peer's ID give twelve hex digits, which just fill the `{:<12}` column; a record
// without a peer shows "-" padded to that width.
std::string audit_record_line(const proto::AuditRecord& record) {
  const std::string peer = record.peer ? crypto::to_hex(std::span(*record.peer).first(6)) : std::string("-");
  return fmt::format("{:>6}  {}Z  {:<12}  {}", record.seq, proto::format_utc_ms(record.time_ms), peer,
                     escape_controls(mesh::rules::describe_audit_event(record.event)));
}

Result<void> print_audit_log(const fs::path& state_dir, std::size_t tail, bool verify) {
  const fs::path path = state_dir / audit_log_file_name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    print_out(fmt::format("no audit log yet ({})", path.string()));
    return {};
  }
  if (verify) {
    auto key = QV_TRY(crypto::find_device_key(state_dir));
    if (!key)
      return fail(
          fmt::format("{} holds no {} to check the log with", state_dir.string(), crypto::device_key_file_name));
    const auto report = QV_TRY(verify_audit_log(path, *key));
    for (const auto& problem : report.problems) {
      const std::string where =
          problem.file == path ? std::string() : problem.file.filename().string() + " ";
      print_out(fmt::format("{}line {}: {}", where, problem.line, escape_controls(problem.message)));
    }
    if (!report.problems.empty())
      return fail(fmt::format("{} of {} lines have problems", report.problems.size(), report.lines));
    print_out(fmt::format("{} records, chain intact ({})", report.lines, path.string()));
    return {};
  }
  const auto lines = QV_TRY(read_audit_records(path));
  // With 120 lines and a tail of 50 this starts at 70. The size test comes first because the
  // unsigned subtraction would wrap for a tail longer than the log.
  const std::size_t first = tail > 0 && lines.size() >= tail ? lines.size() - tail : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!lines[i].record) {
      print_out(fmt::format("     ?  (unreadable line: {})", escape_controls(lines[i].record.error())));
      continue;
    }
    print_out(audit_record_line(lines[i].record->record));
  }
  return {};
}

}  // namespace quorvel::daemon
