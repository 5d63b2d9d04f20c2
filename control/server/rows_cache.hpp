#pragma once
// What every watch of a network reads alike when it rebuilds its state: the
// network's devices, its access rules and its signed rules (NetworkRows),
// and what a control watch sends beside its view (WatchRows: the relays, the
// report settings, the run-as data, the moments client devices pass the age
// limit). A change notice makes every watch of the network rebuild at once,
// so the rows are read from the store once per notice and shared; each watch
// still puts in the live presence and judges expiry at its own time.
//
// Rows are read again when they are older than the network's generation
// (every announce_change moves it on, and so does a write that shows in
// the rows without a notice of its own) or when another process committed to
// the database since (a one-shot command of quorvel-control beside `run`).
// Where only single devices' rows changed since (a device that comes or goes
// writes its last-seen time and its info), only those rows are read again
// and put into a copy of the others: a network of thousands of devices that
// reconnect at once would otherwise read all its rows once per device.
//
// Views that callers with the same rights share (network_view.hpp) and
// answers of the rules watch (control/signed) are kept with the rows they
// were made from, so that they go when the rows go.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/families.hpp"
#include "control/store/trust.hpp"
#include "control/store/watch_streams.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

// Values made from one set of rows, by key, built once by whoever asks first.
template <class V>
class Derived {
 public:
  std::shared_ptr<const V> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }
  void keep(const std::string& key, std::shared_ptr<const V> value) const {
    std::lock_guard lock(mutex_);
    if (values_.size() >= max_values) values_.clear();
    values_[key] = std::move(value);
  }
  // Every value kept now, by key.
  std::unordered_map<std::string, std::shared_ptr<const V>> all() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  // Keys are rights and times; a network has few of them at once.
  static constexpr std::size_t max_values = 4096;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const V>> values_;
};

struct SharedView;
struct SharedRulesAnswer;

struct NetworkRows {
  // In the store's order; rows patched from others share the records that
  // did not change.
  std::vector<std::shared_ptr<const store::StoredDevice>> devices;
  std::vector<proto::Rule> rules;
  std::optional<store::Known> trust;
  // Every moment a client device of the network passes the age limit (the
  // devices' expires_ms), ascending.
  std::vector<std::uint64_t> expiries;

  const store::StoredDevice* find(const EndpointId& id) const;
  // Where the device stands in `devices`; none when it is not there.
  std::optional<std::size_t> position(const EndpointId& id) const;
  // The same rows with `changed` in place of the records of those devices;
  // none when one of them is not among the rows. The answers of the rules
  // watch stay (they show no device's own row); the views are patched by
  // patch_views (shared_views.hpp).
  std::shared_ptr<NetworkRows> with_devices(const std::vector<store::StoredDevice>& changed) const;
  // The first of `expiries` after `now_ms`, as store_next_expiry finds it.
  std::optional<std::uint64_t> next_expiry(std::uint64_t now_ms) const;

  Derived<SharedView> views;
  Derived<SharedRulesAnswer> rules_answers;

  void index();

 private:
  // Shared between rows patched from one another, whose devices stand in
  // the same places.
  std::shared_ptr<const KeyMap<std::size_t>> by_id_;
};

struct WatchRows {
  NetworkRelayLists relays;
  proto::Reports reports;
  bool is_signed = false;
  std::vector<std::uint8_t> run_as_policy;  // as stored
  store::NetworkSealedPasswords sealed;
};

struct RowsCache {
  struct Slot {
    std::uint64_t generation = 0;
    std::int64_t data_version = 0;
    std::shared_ptr<const NetworkRows> rows;
    std::shared_ptr<const WatchRows> watch;
  };
  // What changed in a network, by generation.
  struct Changes {
    std::uint64_t generation = 0;
    // The newest generation that changed more than single devices' rows.
    std::uint64_t whole_at = 0;
    // The devices whose rows changed, with the generation of the change,
    // in the order of the changes; cut short by a whole change.
    std::vector<std::pair<std::uint64_t, EndpointId>> devices;
  };
  std::mutex mutex;
  std::map<std::string, Changes, std::less<>> changes;
  std::map<std::string, Slot, std::less<>> slots;
};

// Called by announce_change, and by writes of rows that announce nothing.
void next_generation(const ControlServer& server, std::string_view network);
// After a write of one device's own row (its last-seen time, its info) or a
// change of its live presence; the device is of `network` and stays there.
void device_row_changed(const ControlServer& server, std::string_view network, const EndpointId& id);
// With `after_notice`, as for watch_inputs below.
Refusable<std::shared_ptr<const NetworkRows>> network_rows(const ControlServer& server, std::string_view network,
                                                           bool after_notice = false);
// Both parts, for a control watch.
struct WatchInputs {
  std::shared_ptr<const NetworkRows> rows;
  std::shared_ptr<const WatchRows> watch;
};
// With `after_notice` (the watch woke for notices of this process's
// changes), rows of the newest generation are taken without asking the file
// whether another process committed since: whoever loaded them asked it
// after that generation began, and thousands of watches that wake together
// would otherwise each take the store's lock to ask it again. A watch that
// wakes on its own (its first state, an expiry) asks.
Refusable<WatchInputs> watch_inputs(const ControlServer& server, std::string_view network,
                                    bool after_notice = false);

}  // namespace quorvel::server
