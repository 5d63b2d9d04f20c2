#pragma once
// A device key that runs on two computers at once: a machine's state folder
// copied with a disk or a VM image and run there (an app's the same way).
// Served alike, the two would take each other's places everywhere (a relay
// keeps one connection per key, the control plane one row of addresses and
// one audit trail per device) and nothing would say so.
//
// A watch of quorvel/control/4 that starts while an older watch of the same
// device is open from another place, where the two connections' direct
// paths share neither an address nor a port (one program has one socket,
// whichever address family it is seen through, and one address, whichever
// port a NAT gives each of the control plane's sockets it reaches: the main
// endpoint's and a door's), first asks that one's connection for an answer
// (pings):
//
//   it answers within elder_answer_limit   another computer runs the key: the
//                                          newcomer's watch is refused (Error,
//                                          code Forbidden, the message starting
//                                          with key_in_use_elsewhere_text), and
//                                          the older one is served on. Which of
//                                          the two is the original only a
//                                          person can tell (a copy started
//                                          while the original was down is the
//                                          older one), so both are told where
//                                          the other runs and what to do, and
//                                          the refused one is served once it
//                                          asks again with the other gone
//   it does not                            its device went away (a restart, a
//                                          move to another network) and it is
//                                          closed; the newcomer is served
//
// Two watches from one place (two of one program) are both served, as ever.
// So are watches whose places cannot be told: a connection that runs only
// through a relay (waited for direct_path_wait to find a direct path) shows
// the relay, which any number of computers share, and two computers behind
// one NAT show its address.

// A refusal is noted for the device for twin_note_life, and each refusal
// renews it: a refused device asks again every few seconds. The control
// plane's log says it once at WARN when the note is new, and every watch
// that shows the device gets the note (watch_event::Twins) until it lapses,
// or until a watch of the device is served with no other one open.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "control/server/control_server.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {

inline constexpr auto elder_answer_limit = std::chrono::seconds(3);
inline constexpr auto direct_path_wait = std::chrono::seconds(2);
inline constexpr auto twin_note_life = std::chrono::seconds(30);

// The addresses of a connection's direct paths ("192.0.2.1:4433",
// "[2001:db8::1]:4433"), the selected one first.
std::vector<std::string> direct_places(const p2p::Connection& conn);
// Whether two connections' direct places may be one program's: they share
// an address or a port, or one of them has none to tell by.
bool same_place(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct TwoPlaces {
  std::string served;   // the older watch's, which answered
  std::string refused;  // the newcomer's
};
// An older watch of the newcomer's device, open from another place, whose
// connection answers; none when there is none. An older one from elsewhere
// that does not answer is closed on the way.
Task<std::optional<TwoPlaces>> served_elsewhere(const ControlServer& server, const Stream& newcomer);

// The refusals of the devices whose key runs on two computers.
class TwinNotes {
 public:
  // Notes the refusal, or renews its note, for twin_note_life from `now`;
  // true when the note is new (none was there, or it had lapsed).
  bool note(const EndpointId& device, std::string network, proto::watch_event::Twin twin, SteadyTime now);
  // Drops the device's note; true when one was there that had not lapsed.
  bool forget(const EndpointId& device, SteadyTime now);

  struct Shown {
    std::vector<proto::watch_event::Twin> twins;  // by device id
    std::optional<SteadyTime> first_lapse;
  };
  // The notes of `network` that have not lapsed, of the devices `shows` lets through.
  Shown shown(std::string_view network, const std::function<bool(const EndpointId&)>& shows, SteadyTime now);

 private:
  struct Note {
    std::string network;
    proto::watch_event::Twin twin;
    SteadyTime until{};
  };
  std::mutex mutex_;
  KeyMap<Note> notes_;
};

// The newcomer's refusal, for its device of `kind` named `name` in the
// network named `network`: where both run, and what to do.
proto::ControlError twin_refusal(proto::DeviceKind kind, std::string_view name, std::string_view network,
                                 const TwoPlaces& places);

}  // namespace quorvel::server
