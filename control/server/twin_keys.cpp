#include "control/server/twin_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::server {

namespace {

// The ping of the question, how often its answer is looked for, and the
// pace of the pings that go on on a connection that answered (the devices'
// own), so that its end is noticed as soon as theirs.
constexpr auto question_ping_every = std::chrono::milliseconds(200);
constexpr auto answer_look_every = std::chrono::milliseconds(50);
constexpr auto answered_keep_alive = std::chrono::seconds(5);
constexpr auto direct_path_look_every = std::chrono::milliseconds(100);

// Whether the peer answers: anything it sends after the ping was asked for
// (an acknowledgement at least) comes from a program that holds the
// connection now. The real clock, whatever the server's: this is the
// network's time.
Task<bool> answers(std::shared_ptr<p2p::Connection> conn) {
  const std::uint64_t before = conn->stats().packets_received;
  conn->set_keep_alive(question_ping_every);
  Clock& clock = real_clock();
  const SteadyTime until = clock.steady_now() + elder_answer_limit;
  bool heard = false;
  while (!heard && !conn->close_reason() && clock.steady_now() < until) {
    co_await clock.sleep(answer_look_every);
    heard = conn->stats().packets_received > before && !conn->close_reason();
  }
  if (heard) {
    conn->set_keep_alive(answered_keep_alive);
  } else {
    conn->close(0, "did not answer");
  }
  co_return heard;
}

// A place's address and its port: "192.0.2.1" and "4433" of
// "192.0.2.1:4433", "[2001:db8::1]" and "4433" of "[2001:db8::1]:4433".
std::pair<std::string_view, std::string_view> parts_of(std::string_view place) {
  const auto colon = place.rfind(':');
  if (colon == std::string_view::npos) return {place, std::string_view()};
  return {place.substr(0, colon), place.substr(colon + 1)};
}

}  // namespace

std::vector<std::string> direct_places(const p2p::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& path : conn.paths()) {
    if (path.kind != p2p::PathKind::direct) continue;
    if (path.selected) {
      out.insert(out.begin(), path.remote);
    } else {
      out.push_back(path.remote);
    }
  }
  return out;
}

bool same_place(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return true;
  for (const auto& x : a) {
    const auto [x_address, x_port] = parts_of(x);
    for (const auto& y : b) {
      const auto [y_address, y_port] = parts_of(y);
      if (x_address == y_address || (!x_port.empty() && x_port == y_port)) return true;
    }
  }
  return false;
}

Task<std::optional<TwoPlaces>> served_elsewhere(const ControlServer& server, const Stream& newcomer) {
  const auto conn = newcomer.connection.lock();
  if (!conn) co_return std::nullopt;
  std::vector<std::shared_ptr<p2p::Connection>> elders;
  for (const auto& elder : server.inner().streams.of_device(newcomer.device)) {
    auto theirs = elder->connection.lock();
    if (elder->id < newcomer.id && theirs && theirs != conn && !theirs->close_reason())
      elders.push_back(std::move(theirs));
  }
  if (elders.empty()) co_return std::nullopt;
  // A connection that came through the relay first finds its direct path
  // within a few probes, where there is one; so does an elder that came a
  // moment before.
  Clock& clock = real_clock();
  const SteadyTime until = clock.steady_now() + direct_path_wait;
  const auto found = [&clock, until](const p2p::Connection& c) -> Task<std::vector<std::string>> {
    std::vector<std::string> places = direct_places(c);
    while (places.empty() && !c.close_reason() && clock.steady_now() < until) {
      co_await clock.sleep(direct_path_look_every);
      places = direct_places(c);
    }
    co_return places;
  };
  const std::vector<std::string> mine = co_await found(*conn);
  if (mine.empty()) co_return std::nullopt;
  for (const auto& theirs : elders) {
    const std::vector<std::string> elsewhere = co_await found(*theirs);
    if (same_place(mine, elsewhere)) continue;
    if (co_await answers(theirs)) co_return TwoPlaces{elsewhere.front(), mine.front()};
  }
  co_return std::nullopt;
}

bool TwinNotes::note(const EndpointId& device, std::string network, proto::watch_event::Twin twin,
                     SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto [it, added] = notes_.try_emplace(device);
  // Renewed before it lapsed, it is the same note (its places may be new).
  const bool fresh = added || it->second.until <= now;
  it->second = Note{std::move(network), std::move(twin), now + twin_note_life};
  return fresh;
}

bool TwinNotes::forget(const EndpointId& device, SteadyTime now) {
  std::lock_guard lock(mutex_);
  const auto it = notes_.find(device);
  if (it == notes_.end()) return false;
  const bool held = it->second.until > now;
  notes_.erase(it);
  return held;
}

TwinNotes::Shown TwinNotes::shown(std::string_view network, const std::function<bool(const EndpointId&)>& shows,
                                  SteadyTime now) {
  Shown out;
  std::lock_guard lock(mutex_);
  std::erase_if(notes_, [&](const auto& entry) { return entry.second.until <= now; });
  for (const auto& [device, note] : notes_) {
    if (note.network != network || !shows(device)) continue;
    out.twins.push_back(note.twin);
    if (!out.first_lapse || note.until < *out.first_lapse) out.first_lapse = note.until;
  }
  std::sort(out.twins.begin(), out.twins.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  return out;
}

proto::ControlError twin_refusal(proto::DeviceKind kind, std::string_view name, std::string_view network,
                                 const TwoPlaces& places) {
  return proto::ControlError{
      proto::ControlErrorCode::Forbidden,
      fmt::format("{}, at {}, which the control plane serves; this computer, at {}, is refused while that one runs "
                  "and is served again once it is gone; {}",
                  proto::key_in_use_elsewhere_text, places.served, places.refused,
                  proto::join_copy_advice(kind, name, network))};
}

}  // namespace quorvel::server
