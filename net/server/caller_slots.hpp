#pragma once
// The places among the callers that the pipe serves at once. Each costs the
// server its buffers, so their number is bounded; but a bound alone lets
// anyone who may open the pipe keep the network service out by connecting
// and saying nothing. So:
//
//  - callers who may be the network service (root, or the service's own
//    account) have places of their own, which other callers cannot take;
//  - when a caller's places are all taken, the one that has said nothing for
//    the longest, and for longer than a short while, is dropped (its
//    connection shut down) to make room: a real caller introduces itself as
//    soon as it connects, so only a silent one is ever dropped, and the
//    newcomer is refused only while every place is held by a caller that
//    has spoken or has only just come.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel::net {

class CallerSlots {
 public:
  struct Limits {
    // Places of each of the two kinds of caller.
    std::size_t most = 64;
    // How long a caller may be silent before another may take its place.
    std::chrono::milliseconds quiet = std::chrono::seconds(1);
  };

  // A caller's place, given back when the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // The caller has said its first words: nobody takes its place from now on.
    void spoke();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class CallerSlots;
    struct State;
    Slot(std::shared_ptr<State> state, bool own, std::uint64_t id) : state_(std::move(state)), own_(own), id_(id) {}
    void give_back();
    std::shared_ptr<State> state_;
    bool own_ = false;
    std::uint64_t id_ = 0;
  };

  struct Taken {
    Slot slot;                  // empty: refused
    bool dropped_quiet = false;  // a silent caller was dropped for this one
  };

  explicit CallerSlots(Limits limits);

  // A place for the caller connected on `socket` (the server's descriptor of
  // the connection, which stays the caller's own: a dropped caller's
  // connection is shut down through a copy taken here). `own`: the caller
  // may be the network service.
  Taken take(bool own, int socket, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Places taken, of one kind.
  std::size_t taken(bool own) const;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace quorvel::net
