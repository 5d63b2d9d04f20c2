#pragma once
// The file service's transfer places: downloads, uploads and file changes
// together take one of 16, shared by device, so that one device's
// transfers (however slowly their reader takes the data) cannot shut the
// others out:
//
//   room   a transfer takes a free place
//   full   a newcomer takes a place of the fullest share whose device holds
//          at least two more than the newcomer's: that share's oldest
//          download or upload is stopped, so that the devices that ask come
//          to even shares. With no such share the newcomer is refused with
//          "agent is already running 16 transfers".
//
// A file change is short and runs on the blocking pool: it keeps its place
// to its end and is never the one stopped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon::files {

// "stopped: another device's transfer took this one's place ({} at once)"
Error place_taken_error(std::size_t places);

class TransferPlaces {
  struct Taken;
  struct State;

 public:
  enum class Kind { stoppable, to_its_end };

  // A place, given back when dropped.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::shared_ptr<Taken> taken)
        : state_(std::move(state)), taken_(std::move(taken)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Ends once the place went to another device's transfer.
    Task<void> lost() const;
    bool kept() const;

   private:
    void give_back();
    std::shared_ptr<State> state_;
    std::shared_ptr<Taken> taken_;
  };

  explicit TransferPlaces(std::size_t places);

  // A place for a transfer of `device`; nothing when it is refused.
  std::optional<Place> take(const proto::EndpointId& device, Kind kind);
  std::size_t size() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::daemon::files
