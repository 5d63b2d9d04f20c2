// The watches that devices follow, so that each reader is compiled once here.
#include "mesh/network_watch.hpp"

#include "proto/network_msg.hpp"
#include "proto/subnet_msg.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::mesh {

// An explicit instantiation needs the answer type complete at this point, since the reader holds
// it by value in a Result. The template's body stays in the header, so a type without a line here
// still works and is instantiated where it is used.
template Task<void> run_watch_reader<proto::PortsWatchAnswer>(std::unique_ptr<RecvStream>,
                                                              WatchChannel<proto::PortsWatchAnswer>);
template Task<void> run_watch_reader<proto::MapAnswer>(std::unique_ptr<RecvStream>, WatchChannel<proto::MapAnswer>);
template Task<void> run_watch_reader<proto::SubnetAnswer>(std::unique_ptr<RecvStream>,
                                                          WatchChannel<proto::SubnetAnswer>);
template Task<void> run_watch_reader<proto::TrustAnswer>(std::unique_ptr<RecvStream>,
                                                         WatchChannel<proto::TrustAnswer>);

}  // namespace quorvel::mesh
