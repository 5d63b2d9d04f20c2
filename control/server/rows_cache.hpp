#pragma once
// What every watch of a network reads alike when it rebuilds its state: the
// network's devices, its access rules and its signed rules. A change notice
// makes every watch of the network rebuild at once, so the rows are read
// from the store once per notice and shared; each watch still puts in the
// live presence and judges expiry at its own time.
//
// Every announce_change moves the network's generation on; rows read under
// an older generation are read again.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/server/caller.hpp"
#include "control/store/trust.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

struct NetworkRows {
  std::vector<proto::Device> devices;  // as stored, in the store's order
  std::vector<proto::Rule> rules;
  std::optional<store::Known> trust;
};

struct RowsCache {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> generation;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const NetworkRows>>, std::less<>> rows;
};

// Called by announce_change.
void next_generation(const ControlServer& server, std::string_view network);
Refusable<std::shared_ptr<const NetworkRows>> network_rows(const ControlServer& server, std::string_view network);

}  // namespace quorvel::server
