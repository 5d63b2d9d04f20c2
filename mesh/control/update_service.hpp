#pragma once
// The client side of quorvel/update/1: one question per connection, on one
// bidirectional stream (see control/updates/update_server.hpp for the
// service and the whole exchange).
//
//   client -> service   UpdateRequest frame; the client finishes its side
//                       (but after Publish: the payload follows Ready)
//   service -> client   UpdateAnswer frame; after Sending the payload's raw bytes
//
// Each connection is closed with code 0 and "done" once its question is over.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/question.hpp"
#include "p2p/endpoint.hpp"
#include "proto/join_ticket.hpp"
#include "proto/update_msg.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view update_protocol = "quorvel/update/1";
inline constexpr Duration update_connect_limit = std::chrono::seconds(60);
inline constexpr Duration update_answer_limit = std::chrono::seconds(60);
// A read of a download, or the write of a piece of it to its file, that
// takes this long: "the connection stalled".
inline constexpr Duration download_stall_limit = std::chrono::seconds(60);
// How long a question may take to connect and to be answered (a daemon
// that updates itself waits 30 seconds for each), and each step of a
// download.
struct UpdateLimits {
  Duration connect = update_connect_limit;
  Duration answer = update_answer_limit;
  Duration stall = download_stall_limit;
};
// Every answer a device asks for is small (max_update_answer_bytes, in
// question.hpp); only the publishing commands of the control server take
// larger ones.
inline constexpr std::uint64_t done_close_code = 0;
inline constexpr std::string_view done_close_reason = "done";

// Where the control plane is reached: its endpoint id and the direct
// addresses it saved for its tickets.
struct ControlAddress {
  proto::EndpointId id{};
  std::vector<p2p::SocketAddr> direct;
};
// The ticket's `control` and the direct addresses of its `control_addrs`
// that parse. Its relay URLs go to the endpoint itself (its memory lookup),
// which reaches the control plane through them.
ControlAddress control_address_of(const proto::JoinTicket& ticket);

// Errors: "timed out connecting to the update service", "connecting to the
// update service: {cause}".
Task<Result<std::shared_ptr<p2p::Connection>>> connect_update_service(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                      ControlAddress control,
                                                                      Duration limit = update_connect_limit);

// One answer frame of at most `max_bytes` within `limit`; a time-out is the
// error "deadline has elapsed" of kind timed_out.
Task<Result<proto::UpdateAnswer>> read_update_answer(RecvStream& stream, Duration limit,
                                                     std::size_t max_bytes = max_update_answer_bytes);

// One question on a new stream of `conn`: ask, finish the sending side,
// read one answer; "the update service does not answer" when no answer
// comes within `limit`. The connection stays open.
Task<Result<proto::UpdateAnswer>> ask_update_question(p2p::Connection& conn, const proto::UpdateRequest& request,
                                                      Duration limit);
// One question on a connection of its own: connect, ask, read one answer,
// close.
Task<Result<proto::UpdateAnswer>> query_update_service(std::shared_ptr<p2p::Endpoint> endpoint, ControlAddress control,
                                                       proto::UpdateRequest request, UpdateLimits limits = {});

// The newest signed release of `target` (the question every update service
// knows), checked in this order: a refusal of the service is an error with
// its text, any other answer than Latest "unexpected answer: {}"; the
// signature ("the offered update is not signed by Quorvel"), then the
// target ("the offered update is for another system"). None when the
// service has no release of the target.
Task<Result<std::optional<proto::SignedRelease>>> check_offered_update(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                       ControlAddress control,
                                                                       crypto::EndpointId release_key,
                                                                       std::string target, UpdateLimits limits = {});
// The release that the network's update channel offers for `target`,
// checked the same way, with the channel's signature ("the offered update
// is not signed by Quorvel for its channel"). When the question itself goes
// unanswered (a service that does not know it), check_offered_update on a
// new connection gives the result; a connection that cannot be made is the
// error.
Task<Result<std::optional<proto::SignedRelease>>> check_channel_release(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                        ControlAddress control,
                                                                        crypto::EndpointId release_key,
                                                                        std::string target, UpdateLimits limits = {});

// What a download is called while it arrives: the destination's whole name
// with this appended.
inline constexpr std::string_view partial_download_suffix = ".qvpart";

// Downloads the payload of a checked release into `dest` (written whole to
// the partial file, synced, then renamed into place) and checks its size and
// SHA-256 against the signed record: "the file ended early", "the
// connection stalled" (no byte for a minute, or a piece the file did not
// take within a minute), "the download is damaged", "creating {partial}:
// {cause}", "writing {partial}: {cause}", "saving {dest}: {cause}". A
// failure before the whole file was checked removes the partial file; one
// of the sync leaves it. `progress` hears the bytes received after each
// piece written.
Task<Result<void>> download_release(std::shared_ptr<p2p::Endpoint> endpoint, ControlAddress control,
                                    proto::SignedRelease release, std::filesystem::path dest,
                                    std::function<void(std::uint64_t)> progress = {}, UpdateLimits limits = {});

}  // namespace quorvel::mesh
