/*
 * Turns an audit event or an outcome into one line of text for people. Both public functions visit
 * a variant with one lambda per alternative and no catch-all, so a new alternative does not
 * compile until it gets a sentence here. The event sentences embed the outcome text at their end
 * where the event has an outcome, and small helpers shorten sessions and name permissions and
 * protocols. The code only reads the event and keeps no state.
 */
#include "mesh/rules/audit_sentences.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"
#include "proto/member.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace ev = proto::audit_event;

// The first 8 bytes when the text is longer and its ninth byte starts a
// character; otherwise the whole text.
std::string_view short_session(const std::string& session) {
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting in front of it would leave
  // half a character. Seven ASCII letters followed by a two-byte letter therefore come back whole,
  // while "3f2a9c1e77" becomes "3f2a9c1e". The view points into session and must not outlive it.
  if (session.size() > 8 && (static_cast<unsigned char>(session[8]) & 0xC0) != 0x80)
    return std::string_view(session).substr(0, 8);
  return session;
}

// Uses the numeric value of the permission as the position in permission_names, so that table has
// to stay in the order of the enum. A value past its end gives an empty word instead of a read out
// of bounds.
std::string_view permission_word(proto::Permission permission) {
  const auto index = static_cast<std::size_t>(permission);
  return index < proto::permission_names.size() ? proto::permission_names[index].second : "";
}

std::string_view proto_word(bool udp) { return udp ? "udp" : "tcp"; }

}  // namespace

std::string outcome_text(const proto::Outcome& outcome) {
  // An empty detail would leave nothing after the arrow of a sentence, so it reads "ok"; a detail
  // that is there replaces that word entirely.
  return std::visit(Overload{
                        [](const proto::outcome::Ok& o) { return o.detail.empty() ? std::string("ok") : o.detail; },
                        [](const proto::outcome::Refused& o) { return "refused: " + o.reason; },
                        [](const proto::outcome::Failed& o) { return "failed: " + o.reason; },
                    },
                    outcome);
}

std::string describe_audit_event(const proto::AuditEvent& event) {
  // std::visit needs the same return type from each lambda, which is why the fixed sentence for
  // Rejected is wrapped in std::string. The action of a Control event is passed through word for
  // word, so a removal note keeps its bracketed part here.
  return std::visit(
      Overload{
          [](const ev::Rejected&) { return std::string("connection rejected: device not allowed here"); },
          [](const ev::Denied& e) {
            return fmt::format("denied {}: needs {} permission", e.request, permission_word(e.needed));
          },
          [](const ev::Exec& e) {
            std::string out = "exec " + proto::shell_join(e.argv);
            // The directory is optional in the event; without one the sentence goes straight from
            // the command to its outcome.
            if (e.cwd) out += fmt::format(" (in {})", *e.cwd);
            return out + " -> " + outcome_text(e.outcome);
          },
          [](const ev::ShellStart& e) {
            return fmt::format("shell started: {} [{}] -> {}", e.program, short_session(e.session),
                               outcome_text(e.outcome));
          },
          [](const ev::ShellAttach& e) { return fmt::format("shell resumed [{}]", short_session(e.session)); },
          [](const ev::ShellEnd& e) { return fmt::format("shell ended [{}]: {}", short_session(e.session), e.reason); },
          [](const ev::Stat& e) { return fmt::format("stat {} -> {}", e.path, outcome_text(e.outcome)); },
          [](const ev::List& e) { return fmt::format("list {} -> {}", e.path, outcome_text(e.outcome)); },
          [](const ev::Download& e) {
            std::string out = "download " + e.path;
            // An offset of 0 is a download from the start and is not mentioned; 4096 adds "
            // (resumed at 4096)".
            if (e.offset > 0) out += fmt::format(" (resumed at {})", e.offset);
            return out + " -> " + outcome_text(e.outcome);
          },
          [](const ev::Upload& e) {
            return fmt::format("upload {} ({} bytes) -> {}", e.path, e.size, outcome_text(e.outcome));
          },
          [](const ev::Revoked& e) { return fmt::format("access revoked; {} shell(s) stopped", e.shells_stopped); },
          [](const ev::Control& e) { return e.action; },
          [](const ev::RejectedMore& e) {
            // One event stands for many refusals, with two separate counts: 12 connections may
            // come from 3 devices.
            return fmt::format("{} more connection(s) rejected from {} device(s) not allowed here", e.connections,
                               e.devices);
          },
          [](const ev::ScreenStart& e) {
            // view_only changes only the wording; the session in brackets is what links this line
            // to the one for the end of the screen session.
            return fmt::format("{} [{}] -> {}", e.view_only ? "screen viewed" : "screen controlled",
                               short_session(e.session), outcome_text(e.outcome));
          },
          [](const ev::ScreenEnd& e) {
            return fmt::format("screen ended [{}]: {}", short_session(e.session), e.reason);
          },
          [](const ev::PortOpen& e) { return fmt::format("port {} opened -> {}", e.port, outcome_text(e.outcome)); },
          [](const ev::PortClose& e) {
            // Wherever a sentence has both byte counts, received is "in" and sent is "out", in
            // that order. Swapping the arguments would still compile, as both are plain numbers.
            return fmt::format("port {} closed: {}; {} connection(s), {} bytes in, {} bytes out", e.port, e.reason,
                               e.connections, e.received, e.sent);
          },
          [](const ev::NetworkUse& e) {
            return fmt::format("{} port {} used over the private network -> {}", proto_word(e.udp), e.port,
                               outcome_text(e.outcome));
          },
          [](const ev::NetworkEnd& e) {
            return fmt::format("private network left: {}; {} conversation(s), {} bytes in, {} bytes out", e.reason,
                               e.conversations, e.received, e.sent);
          },
          [](const ev::SubnetUse& e) {
            // The destination comes from the event as an address object and is written in its own
            // text form, here and in the matching end sentence, so the two lines can be paired by
            // eye.
            return fmt::format("{} {} used through this machine -> {}", proto_word(e.udp), e.to.to_string(),
                               outcome_text(e.outcome));
          },
          [](const ev::SubnetEnd& e) {
            return fmt::format("{} {} no longer used: {} conversation(s), {} bytes in, {} bytes out", proto_word(e.udp),
                               e.to.to_string(), e.conversations, e.received, e.sent);
          },
          [](const ev::DeviceOpen& e) {
            return fmt::format("serial port {} opened -> {}", e.port, outcome_text(e.outcome));
          },
          [](const ev::DeviceClose& e) {
            return fmt::format("serial port {} closed: {}, {} bytes in, {} bytes out", e.port, e.reason, e.received,
                               e.sent);
          },
          [](const ev::ExitUse& e) {
            return fmt::format("left through this machine to the internet -> {}", outcome_text(e.outcome));
          },
          [](const ev::ExitEnd& e) {
            return fmt::format("no longer leaves through this machine: {} conversation(s), {} bytes in, {} bytes out",
                               e.conversations, e.received, e.sent);
          },
          [](const ev::UsbImport& e) {
            // Without a device name the sentence would contain an empty pair of brackets, so it
            // has a form of its own with the bus id alone.
            if (e.device.empty())
              return fmt::format("usb device {} taken over -> {}", e.busid, outcome_text(e.outcome));
            return fmt::format("usb device {} ({}) taken over -> {}", e.busid, e.device, outcome_text(e.outcome));
          },
          [](const ev::UsbRelease& e) {
            return fmt::format("usb device {} given back: {}, {} bytes in, {} bytes out", e.busid, e.reason,
                               e.received, e.sent);
          },
          [](const ev::RunAsPassword& e) {
            // Names the account and the outcome only. This line is shown to people and exported,
            // so the password itself must stay out of it.
            return fmt::format("password for running as {} -> {}", e.account, outcome_text(e.outcome));
          },
      },
      event);
}

}  // namespace quorvel::mesh::rules
