/*
 * Sends desktop notifications over the session bus and decides which machine changes deserve one.
 * MachineNotices::changes compares the current machines with what was last announced and returns
 * finished notices plus the time until the next pending one; it sends nothing itself.
 * show_notification takes one notice to a detached thread, where notify_desktop makes the blocking
 * call. The only state between calls is the memory map, which has no lock.
 */
#include "desktop/tray/notify.hpp"

#include <pthread.h>

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "crypto/encoding.hpp"
#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::notify");
  return logger;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so the "&" of a new "&amp;" is not found again. An
  // empty `from` would never end the loop.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string escape_notification_body(std::string_view body) {
  // "&" goes first; the other order would escape the "&" of "&lt;" too. "a<b & c" becomes "a&lt;b
  // &amp; c".
  return replace_all(replace_all(std::string(body), "&", "&amp;"), "<", "&lt;");
}

Result<void> notify_desktop(const Notice& notice) {
  try {
    auto bus = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    std::map<std::string, sdbus::Variant> hints{{"desktop-entry", sdbus::Variant(std::string("quorvel"))}};
    std::uint32_t id = 0;
    proxy->callMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .withArguments(std::string("Quorvel"), std::uint32_t{0}, std::string("quorvel"), notice.summary,
                       escape_notification_body(notice.body), std::vector<std::string>{}, hints, std::int32_t{-1})
        .storeResultsTo(id);
    return {};
  } catch (const sdbus::Error& e) {
    return fail(e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage());
  }
}

void show_notification(Notice notice) {
  try {
    // The thread owns the notice, since it can outlive the caller's.
    std::thread thread([notice = std::move(notice)] {
      pthread_setname_np(pthread_self(), "notification");
      if (auto sent = notify_desktop(notice); !sent) log().warn("no notification: {}", sent.error().text());
    });
    thread.detach();
  } catch (const std::system_error& e) {
    log().warn("no notification: {}", e.what());
  }
}

std::optional<Notice> machine_change_notice(const std::vector<std::string>& names, std::string_view verb) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return Notice{names[0] + " " + std::string(verb), ""};
  // The plural works by replacing "is " wherever it stands in the verb: "is back online" becomes
  // "are back online", and "went offline" stays.
  return Notice{fmt::format("{} machines {}", names.size(), replace_all(std::string(verb), "is ", "are ")),
                join_names(names)};
}

MachineNotices::Changes MachineNotices::changes(std::chrono::steady_clock::time_point now,
                                                const std::vector<MachineState>& machines) {
  // Rebuilt from the given list on each call, so a machine that is missing from the list is
  // forgotten and counts as new when it returns.
  std::unordered_map<std::string, Entry> kept;
  std::vector<std::string> offline, back;
  Changes out;
  for (const auto& m : machines) {
    const auto key = crypto::to_hex(m.id);
    auto found = memory.find(key);
    // A machine seen for the first time takes its current state as announced, so the first call
    // yields no notices.
    Entry entry = found == memory.end() ? Entry{std::nullopt, m.online} : found->second;
    if (found != memory.end() && m.online != entry.announced) {
      // The wait starts when a call first sees the difference. Seen at 0 s, a change leaves 10 s
      // to wait; at 4 s, 6 s; at 10 s it is announced.
      if (!entry.since) entry.since = now;
      const auto elapsed = now > *entry.since ? now - *entry.since : std::chrono::steady_clock::duration::zero();
      if (elapsed >= machine_change_settle) {
        entry.since.reset();
        entry.announced = m.online;
        (m.online ? back : offline).push_back(m.name);
      } else {
        const auto wait = machine_change_settle - elapsed;
        // The shortest wait wins. No timer is set here: the caller has to call again by then.
        if (!out.next_due || wait < *out.next_due) out.next_due = wait;
      }
    } else {
      // Back at the announced state before the time is up, the change is dropped, and a later one
      // waits the full time again.
      entry.since.reset();
    }
    kept[key] = entry;
  }
  memory = std::move(kept);
  if (auto n = machine_change_notice(offline, "went offline")) out.notices.push_back(*n);
  if (auto n = machine_change_notice(back, "is back online")) out.notices.push_back(*n);
  return out;
}

}  // namespace quorvel::desktop
