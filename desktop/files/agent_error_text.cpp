/*
 * Turns a failed file request into a title, a hint and the way out that fits, from the operation,
 * the machine's name and the path. describe_agent_error first looks for the agent's own error body
 * and hands it to from_body, which decides by code; without one it matches phrases in the
 * failure's text, then falls back on the failure's kind. The first match wins, so the order of the
 * tests is part of the result. Nothing is kept between calls, and agent_error_line joins a
 * finished title and hint into one line.
 */
#include "desktop/files/agent_error_text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop::files {

namespace {

using proto::ErrorCode;

// The search is case-sensitive, and the phrases passed here are wording produced elsewhere:
// rewording such a message silently moves its failure to a later, more general branch.
bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// The shortest prefix, "/Users", has six characters, so a shorter path cannot match.
// "/Volumes/backup" matches, "/opt/data" does not.
bool mac_protected(std::string_view path) {
  if (path.size() < 6) return false;
  for (std::string_view p : {"/Users", "/Volumes", "/Library", "/System", "/private"})
    if (path.starts_with(p)) return true;
  return false;
}

// A case that ends in break, and a code without a case, reach the last return, which shows the
// agent's own message with no hint. The result owns its strings, so `body`, `m` and `path` need
// not outlive the call.
AgentErrorText from_body(const proto::ErrorBody& body, FileOp op, std::string_view m, std::string_view path) {
  const std::string& msg = body.message;
  const std::string plain = capitalize_first(msg);
  switch (body.code) {
    case ErrorCode::UnsupportedVersion:
      return {fmt::format("{} runs another version of Quorvel", m), "Update Quorvel there and here.", Remedy::plain};
    case ErrorCode::InvalidRequest:
      if (op == FileOp::read && has(msg, "not a regular file"))
        return {"Only files can be downloaded, not folders", std::string(path), Remedy::plain};
      break;
    case ErrorCode::NotFound:
      // What is missing depends on the operation: for list and write `path` is told as the folder,
      // for read and change it is the item itself and goes into the hint.
      switch (op) {
        case FileOp::list:
          return {fmt::format("There is no folder {}", path),
                  fmt::format("It may have been moved or deleted on {}, or the path has a typo.", m), Remedy::missing};
        case FileOp::read:
          return {fmt::format("The file is no longer on {}", m), std::string(path), Remedy::missing};
        case FileOp::write:
          return {fmt::format("The folder {} is no longer on {}", path, m), "", Remedy::missing};
        case FileOp::change:
          return {fmt::format("It is no longer on {}", m), std::string(path), Remedy::missing};
      }
      break;
    case ErrorCode::AlreadyExists:
      if (op == FileOp::change) return {"There is already something with this name", "", Remedy::plain};
      break;
    case ErrorCode::PermissionDenied:
      // The machine keeps its own keys and settings out of reach, of its
      // administrator too: its reason, and no way round it to offer.
      if (has(msg, "holds Quorvel's own"))
        return {"Quorvel keeps its own keys and settings there",
                op == FileOp::change ? "Changing it from another device could lock you out or let somebody in."
                                     : fmt::format("{}.", plain),
                Remedy::plain};
      // Has to come before the switch below, which would offer the administrator remedy that does
      // not help here. Both conditions count: the same phrase for /opt/data goes on to the switch.
      if (has(msg, "Operation not permitted") && mac_protected(path))
        return {fmt::format("macOS does not let Quorvel into this folder on {}", m),
                fmt::format("Somebody at {} has to allow it once: in Quorvel there, under Network, This computer, "
                            "Remote access, choose \u201cAllow all folders\u201d. An administrator password does not "
                            "replace this.",
                            m),
                Remedy::mac_privacy};
      // The remaining refusals all offer the administrator; only the wording follows the
      // operation.
      switch (op) {
        case FileOp::list:
          return {"No permission to open this folder",
                  fmt::format("The system account Quorvel uses on {} may not read {}.", m, path),
                  Remedy::administrator};
        case FileOp::read:
          return {fmt::format("The system account Quorvel uses on {} may not read this file", m),
                  "Open the folder as administrator, then retry.", Remedy::administrator};
        case FileOp::write:
          return {fmt::format("The system account Quorvel uses on {} may not write to {}", m, path),
                  "Open the folder as administrator, then retry. Or choose another folder.", Remedy::administrator};
        case FileOp::change:
          return {fmt::format("The system account Quorvel uses on {} may not change this", m),
                  "Open the folder as administrator, then try again.", Remedy::administrator};
      }
      break;
    case ErrorCode::Busy:
      return {fmt::format("{} is busy with other transfers", m), "Retry when they are finished.", Remedy::plain};
    case ErrorCode::Forbidden:
      // A missing shell permission rules out the administrator way only, so it is told apart from
      // the general refusal below, whose remedy is access to the files at all.
      if (has(msg, "shell permission"))
        return {fmt::format("You may not be administrator on {}", m),
                "It takes the shell permission. Ask an admin of your network for it.", Remedy::no_administrator};
      return {fmt::format("The access rules do not let you {} files on {}",
                          op == FileOp::list || op == FileOp::read ? "read" : "write", m),
              "Ask an admin of your network for access.", Remedy::access};
    case ErrorCode::AdminPassword:
      return {fmt::format("{} did not accept the administrator password", m),
              "Open the folder as administrator again, then retry.", Remedy::admin_password};
    case ErrorCode::AdminUnavailable:
      // The agent's reason serves as the hint and gets its full stop here, because
      // capitalize_first leaves the ending as it was.
      return {fmt::format("No administrator rights on {}", m), fmt::format("{}.", plain), Remedy::no_administrator};
    default:
      break;
  }
  return {plain, "", Remedy::plain};
}

}  // namespace

// Works on a whole UTF-8 character: the loop takes in the continuation bytes (0x80 to 0xBF), so
// "é", two bytes long, is passed on with n = 2 and never cut in half.
std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  // as_sentence upper-cases the first character and adds an ending: take
  // only what it made of the first character.
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  std::string first = as_sentence(text.substr(0, n));
  // Removes the full stop that as_sentence added, unless the text's first character is itself a
  // full stop, which has to stay.
  if (first.ends_with('.') && text.substr(0, n) != ".") first.pop_back();
  return first + std::string(text.substr(n));
}

AgentErrorText describe_agent_error(const Error& failure, FileOp op, std::string_view machine, std::string_view path) {
  // An agent's body means that the machine answered, so its code outranks any phrase in the text
  // around it.
  if (const auto* body = mesh::agent_error_body(failure)) return from_body(*body, op, machine, path);
  const std::string line = failure.text();
  if (has(line, "unauthorized") || has(line, "refused this device"))
    return {fmt::format("{} does not accept this device", machine),
            fmt::format("Join its network, or run `quorveld trust` with this device's ID on {}.", machine),
            Remedy::access};
  // The more specific of the two "too old" phrases: it takes away the administrator way, while the
  // next one is a plain notice.
  if (has(line, "the agent is too old to open files as the administrator"))
    return {fmt::format("Quorvel on {} is too old to open files as administrator", machine),
            "Update Quorvel there, then try again.", Remedy::no_administrator};
  if (has(line, "the agent is too old for this; update Quorvel there"))
    return {fmt::format("Quorvel on {} is too old for this", machine),
            fmt::format("Update Quorvel on {}, then try again.", machine), Remedy::plain};
  // The machine answered, and refused for load: it has no place for this
  // device now (the connection limits), which is no sign of a machine away.
  if (has(line, "too many connections"))
    return {fmt::format("{} has too many connections open", machine),
            "Other devices are using its connections; try again in a moment.", Remedy::plain};
  // A connection lost in the middle of a file: the machine went away, and
  // the partial file lets a new attempt go on from there.
  if (has(line, "no progress for") || has(line, "the agent stopped sending"))
    return {fmt::format("{} stopped answering", machine), "Retry continues from where it stopped.",
            Remedy::unreachable};
  // These phrases are broad, so they stand after the narrower ones: a line with both "connecting
  // to" and "too many connections" is told as a busy machine, not as one that is away.
  if (has(line, "connecting to") || has(line, "closed the connection") || has(line, "opening stream"))
    return {fmt::format("{} is not answering", machine),
            "Check that it is switched on and connected to the internet, then try again.", Remedy::unreachable};
  // The connection itself lost (silent past its time limit, or reset) while
  // a request was under way, whatever the step said in front of it.
  if (failure.kind() == ErrorKind::timed_out || failure.kind() == ErrorKind::connection_reset) {
    // Only reading and writing move a file's contents piece by piece, so only they promise to
    // continue; a list or a change has nothing to pick up again.
    if (op == FileOp::read || op == FileOp::write)
      return {fmt::format("{} stopped answering", machine), "Retry continues from where it stopped.",
              Remedy::unreachable};
    return {fmt::format("{} is not answering", machine),
            "Check that it is switched on and connected to the internet, then try again.", Remedy::unreachable};
  }
  // Nothing matched: the failure's own text is shown, with only its first character changed.
  return {capitalize_first(line), "", Remedy::plain};
}

std::string agent_error_line(const AgentErrorText& text) {
  std::string out = text.title;
  // A title that already ends in a mark keeps it. "It is no longer on nas" with the hint "/a"
  // becomes "It is no longer on nas. /a"; with an empty hint the blank added below is trimmed off
  // again.
  if (!(out.ends_with('.') || out.ends_with('!') || out.ends_with('?'))) out += '.';
  out += ' ';
  out += text.hint;
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace quorvel::desktop::files
