#pragma once
// One admitted caller of the local pipe: requests one at a time, each read
// within 10 seconds of the last answer, carried out under the service lock
// and answered before the next is read.
//
//   caller  -> service   NetworkServiceRequest   pipe frame of kind 1
//   service -> caller    NetworkServiceAnswer    pipe frame of kind 1
//
// A request's failure is the answer Failed with its whole text; a fault of
// the connection (a packet instead of a question, an unreadable message, a
// write error) ends it without an answer and is logged once.

#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "ip/local.hpp"
#include "ip/network_service.hpp"
#include "network/service_state.hpp"

namespace quorvel::network {

Task<void> handle_local_request(ip::LocalSocket socket, std::shared_ptr<SharedService> service);

// Carries out one request (the lock held) and builds its answer.
Task<ip::NetworkServiceAnswer> answer_request(ServiceState& state, const ip::NetworkServiceRequest& request);

}  // namespace quorvel::network
