#include "desktop/files/portal_chooser.hpp"

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <map>

#include "base/hex_digit.hpp"
#include "base/log.hpp"

namespace quorvel::desktop::files {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::files");
  return logger;
}

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* chooser_interface = "org.freedesktop.portal.FileChooser";

// The folder as the portal takes it: its bytes with a closing zero.
std::vector<std::uint8_t> folder_bytes(const fs::path& folder) {
  const std::string& text = folder.native();
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The object the portal answers on: the request folder, this connection's
// name without its colon and with dots as underscores, then the token.
std::string request_path(std::string unique_name, const std::string& token) {
  if (unique_name.starts_with(':')) unique_name.erase(0, 1);
  for (auto& c : unique_name)
    if (c == '.') c = '_';
  return std::string(portal_path) + "/request/" + unique_name + "/" + token;
}

std::string response_rule(const std::string& path) {
  return "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
}

}  // namespace

std::optional<fs::path> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  // A host part before the path: only this computer's own.
  if (!uri.starts_with('/')) {
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos || uri.substr(0, slash) != "localhost") return std::nullopt;
    uri.remove_prefix(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out.push_back(uri[i]);
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
    // A zero byte cannot be in a path.
    if (hi < 0 || lo < 0 || hi + lo == 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return fs::path(out);
}

std::optional<std::vector<fs::path>> ask_portal(const ChooserRequest& request) {
  static std::atomic<unsigned> next_token{0};
  try {
    auto bus = sdbus::createSessionBusConnection();
    const std::string token = "quorvel" + std::to_string(++next_token);
    std::string expected = request_path(bus->getUniqueName(), token);

    bool answered = false, gone = false;
    std::uint32_t code = 2;
    std::map<std::string, sdbus::Variant> results;
    auto on_response = [&](sdbus::Message& message) {
      message >> code >> results;
      answered = true;
    };
    // Listening before asking: the answer can come before the call returns.
    std::vector<sdbus::Slot> slots;
    slots.push_back(bus->addMatch(response_rule(expected), on_response));
    // A portal that leaves while its dialog is open never answers.
    slots.push_back(bus->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") + portal_name + "'",
        [&](sdbus::Message& message) {
          std::string name, old_owner, new_owner;
          message >> name >> old_owner >> new_owner;
          if (new_owner.empty()) gone = true;
        }));

    std::map<std::string, sdbus::Variant> options{{"handle_token", sdbus::Variant(token)}};
    if (request.folder && !request.folder->empty())
      options.emplace("current_folder", sdbus::Variant(folder_bytes(*request.folder)));
    if (request.name) options.emplace("current_name", sdbus::Variant(*request.name));
    if (request.kind == ChooserKind::open_files) options.emplace("multiple", sdbus::Variant(true));
    if (request.kind == ChooserKind::open_folder) options.emplace("directory", sdbus::Variant(true));

    auto proxy = sdbus::createProxy(*bus, portal_name, portal_path);
    sdbus::ObjectPath handle;
    proxy->callMethod(request.kind == ChooserKind::save_file ? "SaveFile" : "OpenFile")
        .onInterface(chooser_interface)
        .withArguments(std::string(), request.title, options)
        .storeResultsTo(handle);
    // An older portal names its own request object.
    if (handle != expected) slots.push_back(bus->addMatch(response_rule(handle), on_response));

    while (!answered && !gone) {
      if (bus->processPendingRequest()) continue;
      const auto poll_data = bus->getEventLoopPollData();
      pollfd fd{poll_data.fd, poll_data.events, 0};
      ::poll(&fd, 1, poll_data.getPollTimeout());
    }
    if (!answered) {
      log().warn("the file chooser portal left before it answered");
      return std::vector<fs::path>{};
    }
    std::vector<fs::path> chosen;
    if (code != 0) return chosen;
    auto uris = results.find("uris");
    if (uris == results.end() || uris->second.peekValueType() != "as") return chosen;
    for (const auto& uri : uris->second.get<std::vector<std::string>>())
      if (auto path = path_of_file_uri(uri)) chosen.push_back(std::move(*path));
    return chosen;
  } catch (const sdbus::Error& e) {
    log().info("no file chooser portal: {}", e.getName());
    return std::nullopt;
  }
}

}  // namespace quorvel::desktop::files
