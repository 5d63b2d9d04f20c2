/*
 * Stores the latest half each sender reported for a connection, logs changes of its way, and pairs
 * the halves when the map is read. A report is cleaned, compared with the row it replaces and then
 * written over it, so the time since which the way has held survives repeated reports. Reading
 * puts the device with the lower id first as end a, which lets the two ends' separate rows meet in
 * one entry. The network's report settings decide both what is written and what the clearing
 * functions delete.
 */
#include "control/store/connection_map.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "control/store/detail.hpp"
#include "control/store/networks.hpp"
#include "control/store/report_cleaning.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

namespace {

// Filled from the last byte backwards: 258 puts 0x02 in byte 7 and 0x01 in byte 6. The fixed width
// keeps all 64 bits, where an SQLite integer is signed.
std::vector<std::uint8_t> connection_column(std::uint64_t number) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number & 0xFF);
    number >>= 8;
  }
  return out;
}

// The three forms differ in length (32, 0 and 1 bytes), so ends of different kinds cannot be
// equal.
std::vector<std::uint8_t> other_column(const proto::OtherEnd& other) {
  if (const auto* d = std::get_if<proto::other_end::Device>(&other)) return {d->id.begin(), d->id.end()};
  if (std::holds_alternative<proto::other_end::Control>(other)) return {};
  return {0xFF};
}

// Ways of the same kind count as the same, except that relayed ones must also name the same relay.
// A move from one relay to another is therefore a change.
bool same_way(const proto::Way& a, const proto::Way& b) {
  if (a.index() != b.index()) return false;
  const auto* ra = std::get_if<proto::way::Relayed>(&a);
  const auto* rb = std::get_if<proto::way::Relayed>(&b);
  return !ra || ra->relay == rb->relay;
}

struct Row {
  proto::EndpointId sender{};
  std::vector<std::uint8_t> other;
  proto::KeptHalf kept;
};

}  // namespace

// Succeeds without writing anything when the network keeps no reports.
StoreResult<void> store_save_half(LockedStore& store, std::string_view network, const proto::EndpointId& sender,
                                  std::uint64_t stream, const proto::Half& given, std::uint64_t received_ms) {
  auto& db = store.db();
  const auto settings = QV_STORE_TRY(store_settings_row(store, network));
  if (!settings.reports.on) return {};
  // Only the cleaned half is compared and stored from here on; `given` must not be used below.
  const proto::Half half = clean_half(given);
  const auto connection = connection_column(half.connection);

  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  auto stmt =
      QV_DB_TRY(db.prepare("SELECT half, since_ms FROM connection_halves WHERE sender = ?1 AND connection = ?2"));
  stmt.bind(1, sender).bind(2, connection);
  // Holds unless the stored half shows the same way and VPN flag. Reports at 1000 and 5000 with
  // the same way keep since_ms 1000; a new way at 9000 sets it to 9000.
  std::uint64_t since_ms = received_ms;
  if (QV_DB_TRY(stmt.step())) {
    // A stored half that does not decode gives nothing to compare with: since_ms restarts and no
    // change is logged.
    if (auto before = proto::decode_body<proto::Half>(stmt.blob(0))) {
      const bool vpn_before = proto::vpn_flag(*before);
      const bool vpn_after = proto::vpn_flag(half);
      if (same_way(before->way, half.way) && vpn_before == vpn_after) {
        since_ms = stmt.uint64(1);
      } else if (settings.reports.log) {
        proto::MapChange change;
        change.time_ms = received_ms;
        change.a = sender;
        change.b = half.other;
        // The lower id becomes end a, as in store_list_halves, so entries from either end name the
        // pair in the same order; `by` tells which one reported.
        if (const auto* d = std::get_if<proto::other_end::Device>(&half.other); d && d->id < sender) {
          change.a = d->id;
          change.b = proto::other_end::Device{sender};
        }
        change.by = sender;
        change.connection = half.connection;
        change.way_before = before->way;
        change.way_after = half.way;
        change.vpn_before = vpn_before;
        change.vpn_after = vpn_after;
        QV_DB_TRY(db.execute("INSERT INTO connection_log (network, time_ms, entry) VALUES (?1, ?2, ?3)", network,
                             received_ms, proto::encode_body(change)));
      }
    }
  }
  // The conflict branch updates the row in place, so it keeps its rowid and with it its place in
  // the order store_list_halves reads. A new report also clears unknown_ms and moves the half to
  // the current stream.
  QV_DB_TRY(db.execute(
      "INSERT INTO connection_halves (sender, connection, other, network, half, closed, received_ms, since_ms, "
      "unknown_ms, stream) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9) "
      "ON CONFLICT (sender, connection) DO UPDATE SET other = excluded.other, network = excluded.network, "
      "half = excluded.half, closed = excluded.closed, received_ms = excluded.received_ms, "
      "since_ms = excluded.since_ms, unknown_ms = NULL, stream = excluded.stream",
      sender, connection, other_column(half.other), network, proto::encode_body(half),
      half.state == proto::HalfState::Closed, received_ms, since_ms, stream));
  QV_DB_TRY(tx.commit());
  return {};
}

// A half reported again on a newer stream carries that stream's number, so marking the old stream
// late does not touch it. Halves already unknown keep their first time.
StoreResult<void> store_mark_stream_unknown(LockedStore& store, const proto::EndpointId& sender,
                                            std::uint64_t stream, std::uint64_t now_ms) {
  QV_DB_TRY(store.db().execute(
      "UPDATE connection_halves SET unknown_ms = ?3 WHERE sender = ?1 AND stream = ?2 AND closed = 0 "
      "AND unknown_ms IS NULL",
      sender, stream, now_ms));
  return {};
}

// Clears rows written before a setting was turned off; store_save_half only stops adding new ones.
StoreResult<void> store_map_settings_check(LockedStore& store, std::string_view network) {
  const auto settings = QV_STORE_TRY(store_settings_row(store, network));
  if (!settings.reports.on) QV_DB_TRY(store.db().execute("DELETE FROM connection_halves WHERE network = ?1", network));
  if (!settings.reports.on || !settings.reports.log)
    QV_DB_TRY(store.db().execute("DELETE FROM connection_log WHERE network = ?1", network));
  return {};
}

StoreResult<std::vector<proto::MapConnection>> store_list_halves(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT sender, other, half, received_ms, since_ms, unknown_ms FROM connection_halves WHERE network = ?1 "
      "ORDER BY rowid"));
  stmt.bind(1, network);
  // Each row is one sender's view, so a connection between two devices can take two rows, which
  // are merged here into from_a and from_b.
  std::vector<proto::MapConnection> out;
  // (number, lower end, higher end or the kind of end) -> place in `out`
  std::map<std::tuple<std::uint64_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::size_t> places;
  while (QV_DB_TRY(stmt.step())) {
    const auto sender_blob = stmt.blob(0);
    // The copy below fills a 32-byte id, so a blob of another length must not reach it.
    if (sender_blob.size() != 32) continue;
    auto half = proto::decode_body<proto::Half>(stmt.blob(2));
    if (!half) continue;  // a row no reader of this version understands shows nothing
    proto::EndpointId sender{};
    std::copy(sender_blob.begin(), sender_blob.end(), sender.begin());
    proto::KeptHalf kept{std::move(*half), stmt.uint64(3), stmt.uint64(4), stmt.opt_uint64(5)};
    const auto other = stmt.blob(1);

    proto::MapConnection c;
    c.connection = kept.half.connection;
    bool sender_is_a = true;
    if (const auto* d = std::get_if<proto::other_end::Device>(&kept.half.other)) {
      if (d->id < sender) {
        c.a = d->id;
        c.b = proto::other_end::Device{sender};
        sender_is_a = false;
      } else {
        c.a = sender;
        c.b = *d;
      }
    } else {
      c.a = sender;
      c.b = kept.half.other;
    }
    // The key comes out the same from both rows. For devices 1 and 2 on connection 7, the row sent
    // by 1 gives (7, 1, 2) and fills from_a; the row sent by 2 swaps the ends, gives (7, 1, 2)
    // again and fills from_b. With the control server the sender is end a, so only from_a is
    // filled.
    const std::vector<std::uint8_t> a_key(c.a.begin(), c.a.end());
    const std::vector<std::uint8_t> b_key = sender_is_a ? other : sender_blob;
    const auto key = std::make_tuple(c.connection, a_key, b_key);
    // out.size() is the index the push below will take. Places are kept as indexes because a
    // growing vector moves its elements.
    auto [it, fresh] = places.try_emplace(key, out.size());
    if (fresh) out.push_back(std::move(c));
    auto& entry = out[it->second];
    (sender_is_a ? entry.from_a : entry.from_b) = std::move(kept);
  }
  sort_map_connections(out);
  return out;
}

// Entries that do not decode are left out; id settles the order of entries with the same time.
StoreResult<std::vector<proto::MapChange>> store_list_connection_log(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT entry FROM connection_log WHERE network = ?1 ORDER BY time_ms DESC, id DESC"));
  stmt.bind(1, network);
  std::vector<proto::MapChange> out;
  while (QV_DB_TRY(stmt.step())) {
    if (auto change = proto::decode_body<proto::MapChange>(stmt.blob(0))) out.push_back(std::move(*change));
  }
  return out;
}

StoreResult<std::uint64_t> store_prune_map(LockedStore& store, std::uint64_t now_ms) {
  auto& db = store.db();
  // Guards the unsigned subtraction: a clock below 7 days gives 0, which removes nothing by age.
  // At 604800500 the cutoff is 500, so a row from 499 goes and one from 500 stays.
  const std::uint64_t cutoff = now_ms > map_keep_ms ? now_ms - map_keep_ms : 0;
  const auto cut = static_cast<std::int64_t>(std::min<std::uint64_t>(cutoff, INT64_MAX));
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  std::uint64_t removed = 0;
  removed += static_cast<std::uint64_t>(
      QV_DB_TRY(db.execute("DELETE FROM connection_halves WHERE received_ms < ?1", cut)));
  removed += static_cast<std::uint64_t>(QV_DB_TRY(db.execute("DELETE FROM connection_log WHERE time_ms < ?1", cut)));
  // Rows already deleted by age are gone by now, so the total counts each row once.
  removed += static_cast<std::uint64_t>(QV_DB_TRY(db.execute(
      "DELETE FROM connection_halves WHERE network IN (SELECT id FROM networks WHERE reports = 0)")));
  removed += static_cast<std::uint64_t>(QV_DB_TRY(db.execute(
      "DELETE FROM connection_log WHERE network IN (SELECT id FROM networks WHERE reports = 0 OR reports_log = 0)")));
  QV_DB_TRY(tx.commit());
  return removed;
}

void sort_map_connections(std::vector<proto::MapConnection>& connections) {
  auto closed = [](const proto::MapConnection& c) {
    auto is_closed = [](const std::optional<proto::KeptHalf>& k) {
      return k && k->half.state == proto::HalfState::Closed;
    };
    // One end's word is enough: the connection counts as closed even while the other end's last
    // half still says open.
    return is_closed(c.from_a) || is_closed(c.from_b);
  };
  auto latest = [](const proto::MapConnection& c) {
    // A missing half adds nothing, and the newer of two decides.
    std::uint64_t t = 0;
    if (c.from_a) t = std::max(t, c.from_a->received_ms);
    if (c.from_b) t = std::max(t, c.from_b->received_ms);
    return t;
  };
  // Open connections received at 100 and 300 and a closed one at 900 come out as 300, 100, 900.
  // Numbers can repeat between different pairs of ends; such ties keep the order they came in.
  std::stable_sort(connections.begin(), connections.end(), [&](const auto& x, const auto& y) {
    const bool cx = closed(x), cy = closed(y);
    if (cx != cy) return !cx;
    const auto lx = latest(x), ly = latest(y);
    if (lx != ly) return lx > ly;
    return x.connection < y.connection;
  });
}

}  // namespace quorvel::store
