#include "desktop/machines/machine_texts.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

std::string online_or_last_seen(const proto::Device& machine, std::uint64_t now_ms) {
  if (machine.online) return "Online";
  if (machine.last_seen_ms) return "Last seen " + time_ago(*machine.last_seen_ms, now_ms);
  return "Never connected";
}

std::optional<std::string> last_seen_date(const proto::Device& machine) {
  if (machine.online || !machine.last_seen_ms) return std::nullopt;
  const auto secs = static_cast<std::time_t>(*machine.last_seen_ms / 1000);
  if (secs < 0 || static_cast<std::uint64_t>(secs) != *machine.last_seen_ms / 1000) return std::nullopt;
  std::tm local{};
  // Only years of four digits fit the date's form.
  if (!localtime_r(&secs, &local) || local.tm_year + 1900 > 9999) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> key_twice_text(const std::vector<proto::watch_event::Twin>& twins,
                                          const proto::Device& machine, std::string_view network) {
  const auto it = std::find_if(twins.begin(), twins.end(), [&](const auto& t) { return t.device == machine.id; });
  if (it == twins.end()) return std::nullopt;
  return "The control plane sees the key of " + machine.name + " on two computers at once: it serves the one at " +
         it->served + " and refuses the one at " + it->refused + " while both run. " +
         as_sentence(proto::join_copy_advice(machine.kind, machine.name, network));
}

std::string os_label(std::string_view os) {
  if (os == "windows") return "Windows";
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  return std::string(os);
}

}  // namespace quorvel::desktop
