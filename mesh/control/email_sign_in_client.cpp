#include "mesh/control/email_sign_in_client.hpp"

#include <fmt/format.h>

#include "proto/diag.hpp"

namespace quorvel::mesh {

namespace {

// Trims Unicode white space: ASCII blanks and the multi-byte spaces people
// paste from mail (no-break, ideographic and the general punctuation ones).
std::string trim_unicode_space(std::string_view s) {
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.starts_with("\xc2\xa0") || t.starts_with("\xc2\x85")) return 2;
    if (t.starts_with("\xe3\x80\x80") || t.starts_with("\xe2\x80\xa8") || t.starts_with("\xe2\x80\xa9") ||
        t.starts_with("\xe2\x80\xaf") || t.starts_with("\xe2\x81\x9f") || t.starts_with("\xe1\x9a\x80"))
      return 3;
    if (t.size() >= 3 && t.starts_with("\xe2\x80") && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;
    return 0;
  };
  auto space_at_back = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.ends_with("\xc2\xa0") || t.ends_with("\xc2\x85")) return 2;
    if (t.ends_with("\xe3\x80\x80") || t.ends_with("\xe2\x80\xa8") || t.ends_with("\xe2\x80\xa9") ||
        t.ends_with("\xe2\x80\xaf") || t.ends_with("\xe2\x81\x9f") || t.ends_with("\xe1\x9a\x80"))
      return 3;
    if (t.size() >= 3 && t.substr(t.size() - 3, 2) == "\xe2\x80" && c >= 0x80 && c <= 0x8a) return 3;
    return 0;
  };
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

Task<EmailStatus> email_code_start(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                   std::string email, proto::DeviceInfo info) {
  proto::ControlRequest request;
  request.request = proto::control_request::EmailStart{trim_unicode_space(email), std::move(info)};
  auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), email_start_wait);
  if (!answer) co_return email_status::Failed{answer.error().text()};
  if (std::holds_alternative<proto::control_answer::EmailSent>(*answer))
    co_return email_status::CodeEntry{std::nullopt, std::move(email)};
  if (auto* refused = std::get_if<proto::control_answer::Error>(&*answer))
    co_return email_status::Failed{refused->error.message};
  co_return email_status::Failed{fmt::format("unexpected response: {}", proto::diag_text(*answer))};
}

Task<EmailFinished> email_code_finish(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                      std::string code, std::string email, proto::DeviceInfo info) {
  proto::ControlRequest request;
  request.request = proto::control_request::EmailFinish{trim_unicode_space(code), std::move(info)};
  auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), control_answer_wait);
  EmailFinished out;
  const auto* refusal = answer ? nullptr : control_refusal(answer.error());
  if (refusal && refusal->code != proto::ControlErrorCode::WrongCode) {
    out.outcome = unexpected<SignInError>(SignInError{answer.error(), *refusal, false});
    co_return out;
  }
  if (!answer) {
    out.again = email_status::CodeEntry{answer.error().text(), std::move(email)};
    co_return out;
  }
  auto joined = sign_in_answer(std::move(*answer));
  if (!joined && joined.error().refused && joined.error().refused->code == proto::ControlErrorCode::WrongCode) {
    out.again = email_status::CodeEntry{joined.error().text(), std::move(email)};
    co_return out;
  }
  out.outcome = std::move(joined);
  co_return out;
}

}  // namespace quorvel::mesh
