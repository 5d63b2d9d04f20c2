// A network's settings, changed part by part.

#include <fmt/format.h>
#include <limits>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/keys_people.hpp"
#include "control/server/settings.hpp"
#include "control/store/activity_removal.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/roles.hpp"
#include "proto/device_age.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

std::string_view channel_word(proto::UpdateChannel channel) {
  // Every channel other than Stable reads as "dev", so a further channel needs a case here.
  return channel == proto::UpdateChannel::Stable ? "stable" : "dev";
}

}  // namespace

std::string describe_settings(const proto::NetworkSettings& s) {
  const std::string approval = s.approve_devices ? "new devices need approval" : "new devices need no approval";
  // Zero means no age limit, not an immediate expiry.
  const std::string age = s.max_device_age_secs == 0
                              ? std::string("devices do not expire")
                              : fmt::format("devices expire after {}", duration_text(s.max_device_age_secs));
  // The log setting is mentioned only while reports are on, since it says nothing without them.
  const std::string reports = !s.reports.on ? "devices do not report their connections"
                              : s.reports.log ? "devices report their connections, with a log of changes"
                                              : "devices report their connections, without a log of changes";
  return fmt::format("{}, {}, {}", approval, age, reports);
}

void prune_old_activity(const ControlServer& server, std::string_view network) {
  auto endpoint = server.inner().endpoint.get();
  // The key stays null when there is no endpoint or it is still empty. It points into the
  // endpoint, so the local variable has to stay in scope until the store call is done.
  const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
  store::StoreResult<std::uint64_t> removed = [&] {
    auto locked = server.lock_store();
    return store::store_remove_old_activity(locked, network, server.now_ms(), key);
  }();
  // There is no caller to answer, so a failure ends in the log. A run that removes nothing logs
  // nothing.
  if (!removed) {
    log().warn("removing old activity: {}", removed.error().display());
  } else if (*removed > 0) {
    log().info("old activity removed network={} count={}", network, *removed);
  }
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ChangeSettings& request) {
  // Zero means forever and skips the range; otherwise both ends count, so 30 passes and 29 is
  // refused. This check and the next run before anything is stored. After them each part present
  // is stored on its own, so an error in a later part leaves the earlier ones in force.
  if (request.keep_activity_days && *request.keep_activity_days != 0 &&
      (*request.keep_activity_days < min_keep_days || *request.keep_activity_days > max_keep_days)) {
    return refuse(ControlErrorCode::Invalid,
                  fmt::format("activity is kept forever, or for {} days to 100 years", min_keep_days));
  }
  if (request.map_size && (*request.map_size < 1 || *request.map_size > max_map_size)) {
    return refuse(ControlErrorCode::Invalid,
                  fmt::format("the connection map shows the whole network up to 1 to {} devices", max_map_size));
  }
  // These four settings go to the store as one change and share one audit entry; fields the
  // request leaves out are passed on empty.
  if (request.approve_devices || request.max_device_age_secs || request.reports || request.reports_log) {
    // Zero switches the limit off, so it needs neither the range nor the check of the admin's own
    // device.
    if (request.max_device_age_secs && *request.max_device_age_secs > 0) {
      const auto limit = *request.max_device_age_secs;
      if (limit < min_device_age_secs) {
        return refuse(ControlErrorCode::Invalid, "the device age limit must be at least an hour");
      }
      if (limit > proto::longest_device_age_secs) {
        return refuse(ControlErrorCode::Invalid, "the device age limit can be at most 36500 days (100 years)");
      }
      // The age of the admin's own device is read first, because the new limit would apply to it
      // too. Without a start there is nothing to compare, and the limit is accepted.
      store::StoreResult<std::optional<std::uint64_t>> start = [&] {
        auto locked = server.lock_store();
        return store::store_device_age_start(locked, admin.device.id);
      }();
      if (!start) return refuse(answer_from_store_error(start.error()));
      if (*start) {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        // Both steps stop at the largest value instead of wrapping round, as a wrapped sum would
        // look like a moment long past. Seven days are 604800 seconds, so 604800000 ms are added
        // to the start.
        const std::uint64_t ms = limit > max / 1000 ? max : limit * 1000;
        const std::uint64_t until = **start > max - ms ? max : **start + ms;
        // A device counts as expired at the very moment of its limit, hence "<=". With a start ten
        // days ago and a limit of seven days, until lies three days back and the change is
        // refused.
        if (until <= server.now_ms()) {
          return refuse(ControlErrorCode::Invalid,
                        "this device is older than that and would lose its own access; sign in on it again (or use a "
                        "new invite) first");
        }
      }
    }
    store::SettingsChange change{request.approve_devices, request.max_device_age_secs, request.reports,
                                 request.reports_log};
    store::StoreResult<proto::NetworkSettings> written = [&] {
      auto locked = server.lock_store();
      return store::store_update_settings(locked, admin.network, change);
    }();
    if (!written) return refuse(answer_from_store_error(written.error()));
    // The text comes from the settings the store returned, so it covers unchanged ones too, not
    // just those in the request.
    const auto described = describe_settings(*written);
    log().info("settings changed by={} settings={}", admin.device.name, described);
    record_audit(server, admin.network, admin.device.id, "changed settings: " + described);
    announce_change(server, admin.network);
  }
  // Presence decides, not the value: a zero reaches the store as the wish to keep activity
  // forever.
  if (request.keep_activity_days) {
    auto endpoint = server.inner().endpoint.get();
    // Null without a ready endpoint, as in prune_old_activity.
    const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
    store::StoreResult<bool> kept = [&] {
      auto locked = server.lock_store();
      return store::store_set_keep_days(locked, admin.network, *request.keep_activity_days, server.now_ms(), key);
    }();
    if (!kept) return refuse(answer_from_store_error(kept.error()));
    log().info("activity retention set by={} days={}", admin.device.name, *request.keep_activity_days);
  }
  if (request.map_size) {
    // The store gives back the size it held before, so setting the same size again leaves no log
    // line or audit entry.
    store::StoreResult<std::uint32_t> before = [&] {
      auto locked = server.lock_store();
      return store::store_set_map_size(locked, admin.network, *request.map_size);
    }();
    if (!before) return refuse(answer_from_store_error(before.error()));
    if (*before != *request.map_size) {
      log().info("map size set by={} size={}", admin.device.name, *request.map_size);
      record_audit(server, admin.network, admin.device.id,
                   fmt::format("changed settings: the connection map shows the whole network up to {} devices",
                               *request.map_size));
    }
  }
  if (request.update_channel) {
    // The comparison and the write share one lock, so the answer is true only when this request
    // changed the channel. Choosing the current channel writes nothing.
    store::StoreResult<bool> changed = [&]() -> store::StoreResult<bool> {
      auto locked = server.lock_store();
      auto current = store::store_update_channel(locked, admin.network);
      if (!current) return unexpected<store::StoreError>(std::move(current).error());
      if (*current == *request.update_channel) return false;
      auto set = store::store_set_update_channel(locked, admin.network, *request.update_channel);
      if (!set) return unexpected<store::StoreError>(std::move(set).error());
      return true;
    }();
    if (!changed) return refuse(answer_from_store_error(changed.error()));
    if (*changed) {
      const auto word = channel_word(*request.update_channel);
      log().info("update channel set by={} channel={}", admin.device.name, word);
      record_audit(server, admin.network, admin.device.id,
                   fmt::format("changed settings: devices install builds from the {} channel", word));
    }
  }
  // The answer is read again after all parts, so it shows the settings as they now stand, also for
  // a request that changed nothing. Each part above has let go of its lock by now.
  auto locked = server.lock_store();
  auto settings = store::store_settings_row(locked, admin.network);
  if (!settings) return refuse(answer_from_store_error(settings.error()));
  proto::control_answer::Settings answer;
  answer.settings = *settings;
  // These values are also sent beside the settings, taken from the same row so that the two agree.
  answer.keep_activity_days = settings->keep_activity_days;
  answer.reports = settings->reports;
  answer.map_size = settings->map_size;
  answer.update_channel = settings->update_channel;
  return answer;
}

}  // namespace quorvel::server
