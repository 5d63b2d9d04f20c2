#include "desktop/app/command_line_permission.hpp"

namespace quorvel::desktop {

CommandLinePermission::Answer CommandLinePermission::note_request(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  last_asked_ = now;
  if (auto* granted = std::get_if<Granted>(&state_)) {
    Answer answer{"ticket " + granted->ticket, false};
    state_ = Idle{};
    return answer;
  }
  if (auto* refused = std::get_if<Refused>(&state_)) {
    // A clock that reads earlier than the refusal counts as within the time.
    if (now < refused->at + command_line_refusal_kept) return {"no " + refused->reason, false};
    state_ = Idle{};
  }
  if (std::holds_alternative<Idle>(state_)) {
    state_ = Asking{};
    return {"wait", true};
  }
  return {"wait", false};
}

bool CommandLinePermission::fresh_locked(Clock::time_point now) const {
  if (!last_asked_) return false;
  return now <= *last_asked_ + command_line_question_lapse;
}

bool CommandLinePermission::is_asking(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!fresh_locked(now)) {
    if (!std::holds_alternative<Refused>(state_)) state_ = Idle{};
    return false;
  }
  return std::holds_alternative<Asking>(state_);
}

void CommandLinePermission::refuse(std::string reason, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_ = Refused{std::move(reason), now};
}

bool CommandLinePermission::grant(std::string ticket, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!fresh_locked(now) || !std::holds_alternative<Asking>(state_)) return false;
  state_ = Granted{std::move(ticket)};
  return true;
}

std::optional<std::string_view> command_line_refusal(const LinkSnapshot& link) {
  if (!link.me || !link.network_id) return not_connected_reason;
  if (!link.me->user && link.me->role == proto::Role::Member) return belongs_to_nobody_reason;
  return std::nullopt;
}

}  // namespace quorvel::desktop
