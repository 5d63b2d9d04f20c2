#pragma once
// quorvel/update/1: the update service. One request per connection, on its
// first bidirectional stream:
//
//   peer -> server   UpdateRequest frame (at most 4,096 bytes, within 30 s)
//   server -> peer   UpdateAnswer frame(s), each within 60 s
//
//   request            who may ask           answers
//   0 GetLatest        an enrolled device    Latest(SignedRelease?)
//   1 Download         an enrolled device    Sending, then exactly size raw bytes | Refused
//   2 Publish          anyone admitted       Published | Ready, raw bytes from the peer, Published | Refused
//   3 GetOffer         an enrolled device    Offer(ChannelRelease?)
//   4 GetBuild         anyone admitted       Stored(SignedRelease[])
//   5 Promote          anyone admitted       Published | Refused
//
// Publishing and promotion are authorised by the release key's signatures
// alone, never by who asks. Payloads travel unframed after Ready or Sending,
// in pieces of 64 KiB, never whole in memory. At most 16 downloads and one
// publish or promotion run at once; when no place is free the request is
// refused at once, nothing queues. After the last answer the sending side is
// finished and drained (up to 60 s). A second stream is never accepted.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/server/control_server.hpp"
#include "control/updates/release_store.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "proto/update_msg.hpp"

namespace quorvel::updates {

inline constexpr std::string_view update_protocol = "quorvel/update/1";
inline constexpr std::size_t download_places = 16;
inline constexpr std::size_t publishing_places = 1;
inline constexpr std::size_t payload_piece_bytes = 65536;

struct UpdateTimeLimits {
  Duration stream = std::chrono::seconds(30);   // for the peer to open its stream
  Duration request = std::chrono::seconds(30);  // for the request frame
  Duration answer = std::chrono::seconds(60);   // for each answer frame
  Duration stall = std::chrono::seconds(60);    // for each piece of a payload
  Duration drain = std::chrono::seconds(60);    // for the peer to take the end
};

class UpdateServer final : public p2p::ProtocolHandler {
 public:
  struct Inner;

  // `dir` is the updates folder (made by the first publish), `key` the
  // release public key.
  UpdateServer(server::ControlServer control, std::filesystem::path dir, crypto::EndpointId key,
               UpdateTimeLimits limits = {});

  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

  const ReleaseStore& releases() const;
  const server::ControlServer& control() const;
  // Free places now (for tests and the console).
  std::size_t free_downloads() const;

 private:
  std::shared_ptr<Inner> inner_;
};

// Whether the caller's network follows the stable channel. A caller whose
// device record is gone counts as dev; a store failure is an error, so that a
// stable network's device is never offered a dev build by accident.
Result<bool> on_stable_channel(const server::ControlServer& control, const crypto::EndpointId& caller);

}  // namespace quorvel::updates
