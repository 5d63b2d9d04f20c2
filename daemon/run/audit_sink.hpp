#pragma once
// What the running daemon asks of its audit log: appending one signed,
// hash-chained record for a peer, the notice that records were appended, the
// records after a shipping point, and whether new records carry the
// post-quantum signature. The log itself (file, chain, rotation) is the audit
// log's; the daemon's handlers only go through this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/watch.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Appends and syncs before it returns; the caller goes on whatever happens.
  virtual void append(const std::optional<proto::EndpointId>& peer, proto::AuditEvent event) = 0;
  // Changes whenever a record is appended.
  virtual Watch<std::uint64_t> latest() = 0;
  // The records after (log, seq), at most `max_records` and `max_bytes`.
  virtual std::vector<proto::SignedRecord> ship(std::uint64_t log, std::uint64_t seq, std::size_t max_records,
                                                std::size_t max_bytes) = 0;
  virtual void set_post_quantum(bool on) = 0;
};

}  // namespace quorvel::daemon
