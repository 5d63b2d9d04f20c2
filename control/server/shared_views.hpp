#pragma once
// Views that callers with the same rights share. After a change every watch
// of a network rebuilds its view at once; most of them belong to callers
// whose rights are alike (every machine a rule names by the same tag), so a
// view is built once for each set of rights, from the rows of the change
// (rows_cache.hpp), and each caller takes its own copy of it.
//
// A view holds for a span of time: devices pass the age limit at known
// moments, and a view is only shared between those moments. Where the
// signed rules admit devices by claims, whose checks depend on the time in
// many ways, a machine's view is shared only within the same millisecond.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/rows_cache.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

struct SharedView {
  std::uint64_t from_ms = 0;   // valid for the times from_ms <= t < until_ms
  std::uint64_t until_ms = 0;
  std::vector<proto::Device> devices;
  // The caller it was built for (any caller with the same rights sees it)
  // and, for a machine, the devices the signed rules let it deal with.
  proto::Device caller;
  std::shared_ptr<const std::set<proto::EndpointId>> visible;
};

// What the caller sees of its network, from the network's rows: a caller
// that is not active sees only itself.
std::vector<proto::Device> caller_view(const ControlServer& server, const NetworkRows& rows, const Caller& caller);

// `after` is `before` with the records of `changed` read again (or their
// presence or addresses changed): the views of `before` that still hold now
// go to `after` with only those devices' entries made again, so that a
// device coming or going costs each set of rights one entry, not a view.
void patch_views(const ControlServer& server, const NetworkRows& before, const NetworkRows& after,
                 const std::vector<proto::EndpointId>& changed);

}  // namespace quorvel::server
