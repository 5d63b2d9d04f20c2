/*
 * Reads and writes the small text files in the daemon's state folder. A shared line walker cuts
 * the text; trusted_peers is then read strictly, one bad id failing the whole list, while
 * control_peers is read leniently, a bad line costing only itself. No state is held between calls,
 * so adding a trusted peer means reading the list, changing the copy and writing the whole file
 * back.
 */
#include "daemon/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "proto/text_forms.hpp"
#include "web/wished_rules.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, a carriage return before the feed dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Counts from 1, blank lines included, so an error can name the line an editor shows. "a\r\nb"
  // gives (1, "a") and (2, "b"); a line feed at the very end adds no empty line after it, and
  // empty text gives no call at all.
  std::size_t n = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(++n, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The words are views into the line, so they last only as long as the text behind it.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(blank_chars, i);
    if (i == std::string_view::npos) break;
    const auto end = line.find_first_of(blank_chars, i);
    words.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return words;
}

}  // namespace

namespace {

// Writes the file in place and gives the system's error alone on failure.
Result<void> write_file_in_place(const fs::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return fail(Error::from_errno(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose may change errno, so the write's own value is kept first.
  const int write_errno = errno;
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // can also be the call that fails, since buffered bytes may leave the program only here.
  if (std::fclose(f) != 0 || !wrote) return fail(Error::from_errno(wrote ? errno : write_errno));
  return {};
}

}  // namespace

Result<void> write_state_file(const fs::path& path, std::string_view text) {
  if (auto wrote = write_file_in_place(path, text); !wrote)
    return fail(std::move(wrote).error().context("writing " + path.string()));
  return {};
}

Result<EndpointId> parse_state_endpoint_id(std::string_view text) {
  // The shared reader takes lower-case hex only; people paste ids in either case.
  std::string lowered(text);
  // Only a text of 64 characters can be the hex form; other lengths, base32 among them, reach the
  // reader unchanged.
  if (lowered.size() == 64) std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
  return crypto::parse_endpoint_id(lowered);
}

Result<std::set<EndpointId>> parse_trusted_peers(std::string_view text) {
  std::set<EndpointId> ids;
  std::optional<Error> bad;
  // for_each_line cannot be stopped early, so once bad is set the remaining lines are passed over
  // and the first error is the one reported.
  for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (bad) return;
    // Without a '#', find gives npos and substr takes the whole line, so an id may have a remark
    // after it or none.
    const std::string_view entry = trim(line.substr(0, line.find('#')));
    if (entry.empty()) return;
    auto id = parse_state_endpoint_id(entry);
    if (!id) {
      bad = std::move(id).error().context(fmt::format("line {}: invalid endpoint id", n));
      return;
    }
    ids.insert(*id);
  });
  if (bad) return fail(std::move(*bad));
  return ids;
}

Result<std::set<EndpointId>> read_trusted_peers(const fs::path& state_dir) {
  const fs::path path = state_dir / "trusted_peers";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::set<EndpointId>{};
  auto text = read_state_text(path);
  if (!text) return fail(std::move(text).error().context("reading " + path.string()));
  auto ids = parse_trusted_peers(*text);
  if (!ids) return fail(std::move(ids).error().context("parsing " + path.string()));
  return ids;
}

Result<bool> add_trusted_peer(const fs::path& state_dir, const EndpointId& id) {
  auto ids = read_trusted_peers(state_dir);
  if (!ids) return fail(std::move(ids).error());
  if (ids->contains(id)) return false;
  if (auto made = make_private_dir(state_dir); !made)
    return fail(std::move(made).error().context("creating " + state_dir.string()));
  // The file is rebuilt from the set: the header, then the ids in the set's order. Remarks added
  // by hand are not carried over.
  ids->insert(id);
  std::string text(trusted_peers_header);
  for (const auto& each : *ids) text += crypto::format_endpoint_id(each) + "\n";
  // A write failure is passed up in the system's own words.
  if (auto wrote = write_file_in_place(state_dir / "trusted_peers", text); !wrote) return fail(std::move(wrote).error());
  return true;
}

bool exit_offered(const fs::path& state_dir) {
  std::error_code ec;
  // The error_code form does not throw: a missing path or a failed look-up counts as no offer, and
  // so does a folder of that name.
  return fs::is_regular_file(state_dir / "exit_offer", ec);
}

Result<bool> offer_exit(const fs::path& state_dir) {
  if (exit_offered(state_dir)) return false;
  if (auto wrote = write_state_file(state_dir / "exit_offer", exit_offer_text); !wrote)
    return fail(std::move(wrote).error());
  return true;
}

std::string control_peers_text(const ControlPeers& peers) {
  std::string out;
  for (const auto& [id, permissions] : peers.permissions) {
    out += crypto::format_endpoint_id(id);
    out += ' ';
    out += proto::permissions_text(permissions);
    // Expiries are looked up by the ids in permissions, so one without permissions beside it is
    // not written.
    if (auto it = peers.expires_ms.find(id); it != peers.expires_ms.end()) {
      out += ' ';
      out += std::to_string(it->second);
    }
    out += '\n';
  }
  return out;
}

ControlPeers parse_control_peers(std::string_view text) {
  ControlPeers peers;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    const auto words = words_of(line);
    if (words.empty()) return;
    auto id = parse_state_endpoint_id(words[0]);
    if (!id) return;
    // A line with an id alone stands for all permissions; a second word that does not parse drops
    // the whole line.
    proto::Permissions permissions{proto::Permissions::all};
    if (words.size() > 1) {
      auto parsed = web::parse_permission_set(words[1]);
      if (!parsed) return;
      permissions = *parsed;
    }
    // A later line for the same device replaces its permissions, and its
    // expiry only when it gives one: a line without an expiry keeps the
    // time an earlier line set.
    peers.permissions[*id] = permissions;
    if (words.size() < 3 || words[2] == "+" || words[2] == "-") return;
    std::string_view digits = words[2];
    // std::from_chars takes no plus sign, so one is removed first: "+5000" is read as 5000.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The number has to fill the word: "12x" stops early and a value beyond 64 bits gives an error
    // code, and neither sets an expiry.
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) peers.expires_ms[*id] = ms;
  });
  return peers;
}

ControlPeers load_control_peers(const fs::path& state_dir) {
  auto text = read_state_text(state_dir / "control_peers");
  if (!text) return {};
  return parse_control_peers(*text);
}

Result<void> save_control_peers(const fs::path& state_dir, const ControlPeers& peers) {
  return write_private_file(state_dir / "control_peers", control_peers_text(peers));
}

}  // namespace quorvel::daemon
