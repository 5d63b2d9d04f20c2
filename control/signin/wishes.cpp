/*
 * Keeps the wishes of each admin's console session and moves them from Waiting to NoAnswer, No or
 * Making, and from Making to Done or Failed. accept_wish adds a wish, next_wish hands it to the
 * admin's app, handle_wish takes the app's answers, and wish_state lets the console follow along.
 * Sessions are shared under consoles.mutex, which is released before any audit write. Code that
 * needs the session after such a write locks again, looks the session up afresh and compares its
 * token, since another session may have taken its place.
 */
#include "control/signin/wishes.hpp"

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/store/audit.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;
namespace wp = proto::wish_progress;

namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_control::console");
  return l;
}

// Writes one audit record of the admin's network by the admin's device; a
// failure is the store-failure answer.
server::Refusable<void> write_audit(const server::ControlServer& server, const server::Caller& admin,
                                    std::string_view text) {
  // The record is signed with the endpoint's key; while there is no endpoint, key is null and the
  // record is written unsigned.
  auto endpoint = server.inner().endpoint.get();
  const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
  auto s = server.lock_store();
  auto written = store::store_record_control_audit(s, admin.network, admin.device.id, text, server.now_ms(), key);
  if (!written) return refuse(server::storage_error(written.error()));
  return {};
}

// Tells only whether a session is present, not whether its time has run out; callers that care
// also ask session_live. The pointer is valid only while the caller holds consoles.mutex.
Session* live_session(Consoles& consoles, const proto::EndpointId& admin) {
  auto it = consoles.all.find(admin);
  if (it == consoles.all.end() || !it->second.session) return nullptr;
  return &*it->second.session;
}

Wish* find_in(Session& s, std::uint64_t id) {
  for (auto& w : s.wishes)
    if (w.id == id) return &w;
  return nullptr;
}

}  // namespace

// The clock starts at the asking and starts anew at the first fetch: a wish asked at 0 s and
// fetched at 300 s is over at 630 s, not at 330 s. The test now > from keeps a caller with a
// slightly older now from seeing a negative wait.
bool wish_answer_over(const Wish& wish, SteadyTime now) {
  const SteadyTime from = wish.fetched.value_or(wish.asked);
  return now > from && now - from >= wish_answer_time;
}

// A wish stands in the way of the next one while its answer is being recorded, while it waits
// within its time, or for 300 s after a yes. The last limit frees the console when the app never
// reports Done or Failed. A now earlier than the yes counts as within the hold.
bool wish_blocks(const Wish& wish, SteadyTime now) {
  if (wish.answering) return true;
  if (std::holds_alternative<wp::Making>(wish.state) && wish.yes &&
      (now < *wish.yes || now - *wish.yes < wish_making_hold))
    return true;
  return std::holds_alternative<wp::Waiting>(wish.state) && !wish_answer_over(wish, now);
}

std::string clean_wish_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  // Counts characters, not bytes, and steps by whole characters so that the cut never splits one.
  // A blank put in for a control character counts too, and trimming comes last, so the result can
  // be shorter than the limit.
  for (std::size_t i = 0; i < text.size() && chars < wish_text_max_chars;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = std::min(utf8_char_bytes(lead), text.size() - i);
    std::uint32_t cp = lead;
    // Only two-byte characters need decoding, because the control characters above ASCII, 0x80 to
    // 0x9F, are encoded in two bytes. Bytes C2 85 give (2 << 6) | 5 = 0x85, which becomes a blank.
    // For longer characters cp stays the lead byte, which lies above that range.
    if (n == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += ' ';
    else out.append(text.substr(i, n));
    i += n;
    ++chars;
  }
  return std::string(trim(out));
}

// Works in two locked steps around the audit write. The first checks the session and reserves the
// place through asking; the second stores the wish. A wish is therefore offered to the app only
// after its record was written.
server::Refusable<std::optional<std::uint64_t>> accept_wish(const server::ControlServer& server,
                                                            const proto::EndpointId& admin, const crypto::Hash& token,
                                                            std::vector<proto::WishChange> changes, SteadyTime now,
                                                            const server::Caller& admin_device,
                                                            std::string_view description) {
  Consoles& consoles = consoles_of(server);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(consoles.mutex);
    Session* s = live_session(consoles, admin);
    if (!s || s->token != token) return std::optional<std::uint64_t>();
    if (s->asking) return refuse(ControlErrorCode::Busy, "wait for the answer to the wish before this one");
    for (const auto& w : s->wishes)
      if (wish_blocks(w, now)) return refuse(ControlErrorCode::Busy, "wait for the answer to the wish before this one");
    // One counter serves all consoles, so a number is not used again by another session; with last
    // at 6 this wish gets 7. A number whose audit write fails is simply skipped.
    id = consoles.last.fetch_add(1) + 1;
    s->asking = id;
  }
  auto written = write_audit(server, admin_device,
                             fmt::format("asked in the console on the website, wish {}: {}", id, description));
  std::lock_guard lock(consoles.mutex);
  Session* s = live_session(consoles, admin);
  if (!s || s->token != token) {
    if (!written) return refuse(std::move(written).error());
    return std::optional<std::uint64_t>();
  }
  // The reservation is cleared before the write's result is looked at; otherwise one failed write
  // would keep this session Busy for good.
  if (s->asking == id) s->asking.reset();
  if (!written) return refuse(std::move(written).error());
  Wish wish;
  wish.id = id;
  wish.changes = std::move(changes);
  // asked is steady time and drives the time limit; asked_ms is the server's clock time and is
  // passed on to the app.
  wish.asked = now;
  wish.asked_ms = server.now_ms();
  s->wishes.push_back(std::move(wish));
  while (s->wishes.size() > max_wishes_per_session) s->wishes.pop_front();
  return std::optional<std::uint64_t>(id);
}

std::optional<proto::AskedWish> next_wish(Consoles& consoles, const proto::EndpointId& admin, SteadyTime now) {
  std::lock_guard lock(consoles.mutex);
  Session* s = live_session(consoles, admin);
  if (!s || !session_live(*s, now)) return std::nullopt;
  for (auto& w : s->wishes) {
    if (!std::holds_alternative<wp::Waiting>(w.state) || wish_answer_over(w, now)) continue;
    // Only the first fetch sets the time. The same wish is handed out again on later calls, and
    // these must not extend its limit.
    if (!w.fetched) w.fetched = now;
    return proto::AskedWish{w.id, w.changes, w.asked_ms};
  }
  return std::nullopt;
}

std::optional<proto::WishProgress> wish_state(Consoles& consoles, const proto::EndpointId& admin,
                                              const crypto::Hash& token, std::uint64_t id, SteadyTime now) {
  std::lock_guard lock(consoles.mutex);
  Session* s = live_session(consoles, admin);
  if (!s || s->token != token) return std::nullopt;
  Wish* w = find_in(*s, id);
  if (!w) return std::nullopt;
  // The time may have passed before expire_wishes has changed the state, so NoAnswer is reported
  // here without storing it.
  if (std::holds_alternative<wp::Waiting>(w->state) && wish_answer_over(*w, now))
    return proto::WishProgress{wp::NoAnswer{}};
  return w->state;
}

void expire_wishes(const server::ControlServer& server, const proto::EndpointId& admin, SteadyTime now) {
  Consoles& consoles = consoles_of(server);
  std::vector<std::uint64_t> ran_out;
  std::string network, name;
  {
    std::lock_guard lock(consoles.mutex);
    Session* s = live_session(consoles, admin);
    if (!s) return;
    network = s->network_id;
    name = s->name;
    // The state changes under the lock, so a second call finds no Waiting wish and notes nothing
    // twice. A wish whose answer is being recorded is left to handle_wish.
    for (auto& w : s->wishes)
      if (std::holds_alternative<wp::Waiting>(w.state) && !w.answering && wish_answer_over(w, now)) {
        w.state = wp::NoAnswer{};
        ran_out.push_back(w.id);
      }
  }
  for (auto id : ran_out) {
    const std::string text = fmt::format("nobody answered wish {} from {}'s console on the website", id, name);
    log().info("{} network={}", text, network);
    note_console_event(server, network, std::nullopt, text);
  }
}

// Handles two kinds of message: a report, Done or Failed, on a wish in Making, and the answer to a
// waiting wish, where whatever is not Yes counts as a no. A report is finished in the first locked
// step; an answer needs a second one after its audit write.
server::Refusable<std::optional<EndTheConsole>> handle_wish(const server::ControlServer& server,
                                                            const proto::EndpointId& admin, std::uint64_t id,
                                                            const proto::WishOutcome& answer, SteadyTime now,
                                                            const server::Caller& admin_device) {
  Consoles& consoles = consoles_of(server);
  const std::string t = fmt::format("wish {} from the console on the website", id);
  crypto::Hash token{};
  const bool yes = std::holds_alternative<proto::wish_outcome::Yes>(answer);
  {
    std::unique_lock lock(consoles.mutex);
    Session* s = live_session(consoles, admin);
    if (!s || !session_live(*s, now))
      return refuse(ControlErrorCode::NotFound, "this device has no console open on the website");
    Wish* w = find_in(*s, id);
    if (!w) return refuse(ControlErrorCode::NotFound, "the console of this device has no such wish");
    token = s->token;
    const auto* made = std::get_if<proto::wish_outcome::Done>(&answer);
    const auto* failed = std::get_if<proto::wish_outcome::Failed>(&answer);
    if (made || failed) {
      if (!std::holds_alternative<wp::Making>(w->state))
        return refuse(ControlErrorCode::Invalid, "only a wish that got a yes can be made");
      const std::string text = clean_wish_text(made ? made->text : failed->text);
      if (made) w->state = wp::Done{text};
      else w->state = wp::Failed{text};
      // The new state stays even if the audit write fails, since the changes were already made or
      // tried; the failure is only logged. Neither s nor w may be used after this unlock.
      lock.unlock();
      const std::string audit = made ? fmt::format("made {}", t) : fmt::format("{} failed: {}", t, text);
      if (auto written = write_audit(server, admin_device, audit); !written)
        log().warn("this is not in the log: {}: {}", audit, written.error().message);
      return std::optional<EndTheConsole>();
    }
    const bool waiting = std::holds_alternative<wp::Waiting>(w->state);
    if (waiting && w->answering) return refuse(ControlErrorCode::Busy, "an answer to that wish is on its way");
    // An overdue wish gets the same refusal whether or not expire_wishes has reached it yet.
    if ((waiting && wish_answer_over(*w, now)) || std::holds_alternative<wp::NoAnswer>(w->state))
      return refuse(ControlErrorCode::Invalid, "nobody answered that wish in time, and it is over");
    if (!waiting) return refuse(ControlErrorCode::Invalid, "that wish was answered already");
    // Holds off a second answer while the lock is released for the audit write.
    w->answering = true;
  }
  auto written = write_audit(server, admin_device, fmt::format("said {} to {}", yes ? "yes" : "no", t));
  std::lock_guard lock(consoles.mutex);
  Session* s = live_session(consoles, admin);
  if (!s || s->token != token) {
    if (!written) return refuse(std::move(written).error());
    return refuse(ControlErrorCode::NotFound, "the console on the website ended");
  }
  Wish* w = find_in(*s, id);
  if (!w) {
    if (!written) return refuse(std::move(written).error());
    return refuse(ControlErrorCode::NotFound, "the console of this device has no such wish");
  }
  // Cleared before the failure check, so after a failed write the wish is still Waiting and can be
  // answered again.
  w->answering = false;
  if (!written) return refuse(std::move(written).error());
  if (yes) {
    w->state = wp::Making{};
    w->yes = now;
    s->nos = 0;
    return std::optional<EndTheConsole>();
  }
  w->state = wp::No{};
  // Counts noes in a row, as a yes sets it back to 0: no, no, yes, no leaves 1, while a third no
  // in a row returns the demand. The caller has to end the console; the token tells it which
  // session is meant.
  ++s->nos;
  if (s->nos >= console_max_nos) return std::optional<EndTheConsole>(EndTheConsole{token});
  return std::optional<EndTheConsole>();
}

}  // namespace quorvel::signin
