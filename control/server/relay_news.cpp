/*
 * Compares each network's relay lists with those the look before remembered and announces the
 * networks that differ. What was seen is kept with the server under its own mutex, which is held
 * for the whole look, so that two looks cannot mix their results. The store is read first, under
 * its lock, and the announcements follow once that lock is released.
 */
#include "control/server/relay_news.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/store/networks.hpp"

namespace quorvel::server {

namespace {

const Logger& news_log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// What the last look read.
struct RelaysSeen {
  std::mutex mutex;
  std::optional<std::int64_t> data_version;
  std::map<std::string, NetworkRelayLists> networks;
};

}  // namespace

bool announce_relay_changes(const ControlServer& server) {
  auto seen = server.part<RelaysSeen>();
  std::lock_guard look(seen->mutex);
  std::map<std::string, NetworkRelayLists> now;
  {
    auto locked = server.lock_store();
    // Only another process's commit moves it: this server announces its own
    // changes as it makes them.
    auto version = locked.db().data_version();
    if (!version) {
      news_log().warn("looking at the networks' relays: {}", version.error().text());
      return false;
    }
    if (seen->data_version == *version) return false;
    auto ids = store::store_network_ids(locked);
    if (!ids) {
      news_log().warn("looking at the networks' relays: {}", ids.error().display());
      return false;
    }
    for (const auto& id : *ids) {
      auto lists = relays_for_network(locked, id);
      if (!lists) {
        news_log().warn("looking at the networks' relays: {}", lists.error().message);
        return false;
      }
      now.emplace(id, std::move(*lists));
    }
    const bool first = !seen->data_version;
    // Remembered only after every list was read: a look that failed halfway leaves the old version
    // in place, so the next one reads everything again.
    seen->data_version = *version;
    if (first) {
      seen->networks = std::move(now);
      return false;
    }
  }
  std::vector<std::string> changed;
  for (const auto& [id, lists] : now) {
    const auto before = seen->networks.find(id);
    // A network not seen before counts as changed. One that has gone is not in this loop and is
    // simply forgotten.
    if (before != seen->networks.end() && before->second == lists) continue;
    changed.push_back(id);
  }
  seen->networks = std::move(now);
  for (const auto& id : changed) {
    news_log().info("the network's relays changed beside the server; telling its devices network={}", id);
    announce_change(server, id);
  }
  return !changed.empty();
}

}  // namespace quorvel::server
