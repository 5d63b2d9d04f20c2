/*
 * Names a connection by a number and decides whether a new sample of it is worth reporting. The
 * number comes from exported key material, or from a local counter when there is too little of it.
 * The comparison uses saturating arithmetic, so counters that fall and very large times cannot
 * wrap around.
 */
#include "mesh/connection_half.hpp"

#include <atomic>
#include <limits>

#include "crypto/contexts.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

namespace {

constexpr std::uint64_t traffic_step_bytes = 512;
constexpr std::uint32_t rtt_step_ms = 10;

std::atomic<std::uint64_t> next_local_connection_id{1};

// A counter that went backwards counts as no growth; plain unsigned subtraction would give a huge
// number.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

std::uint32_t doubled(std::uint32_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max() : v * 2;
}

}  // namespace

std::uint64_t connection_id_from_export(const Result<std::vector<std::uint8_t>>& exported) {
  if (!exported || exported->size() < connection_id_export_bytes)
    return next_local_connection_id.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t v = 0;
  // The first byte is the lowest: bytes 01 02 followed by zeros give 0x0201, which is 513.
  for (std::size_t i = 0; i < connection_id_export_bytes; ++i) v |= std::uint64_t{(*exported)[i]} << (8 * i);
  return v & max_connection_id;
}

std::uint64_t connection_map_hash(const p2p::Connection& conn) {
  return connection_id_from_export(
      conn.export_keying_material(connection_id_export_bytes, crypto::contexts::connection_map_exporter_label, {}));
}

bool half_changed(const proto::Half& old, const proto::Half& now) {
  // Losing a known round-trip time is reported at once, whatever else stayed the same.
  if (old.rtt_ms && !now.rtt_ms) return true;
  bool moved = false;
  if (old.rtt_ms) {
    std::uint32_t o = *old.rtt_ms, n = *now.rtt_ms;
    // From 10 to 20 ms is not close and differs by 10, so it counts; 4 to 12 is not close either
    // but differs by only 8, and 100 to 150 is close.
    bool close = n < doubled(o) && doubled(n) > o;
    // Times within a factor of two never count alone, however far apart.
    moved = !close && (n > o ? n - o : o - n) >= rtt_step_ms;
  } else {
    moved = now.rtt_ms.has_value();
  }
  if (growth(old.traffic.tx_bytes, now.traffic.tx_bytes) >= traffic_step_bytes ||
      growth(old.traffic.rx_bytes, now.traffic.rx_bytes) >= traffic_step_bytes || moved)
    return true;
  return !(old.way == now.way) || old.direct_open != now.direct_open || old.way_leaves_by != now.way_leaves_by ||
         old.internet_leaves_by != now.internet_leaves_by || old.state != now.state;
}

}  // namespace quorvel::mesh
