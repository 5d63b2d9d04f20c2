/*
 * Keeps the newest non-empty address lists per host in a map and, once a path is set, mirrors that
 * map to a text file. Answers come in through keep, which rewrites the whole file after a real
 * change; load_relay_addresses fills the map from an earlier file and then sets the path. One
 * mutex guards both map and path, and lookups hand out copies, so no caller holds a reference into
 * the map.
 */
#include "mesh/address_keeper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"

namespace quorvel::mesh {

namespace {

const Logger& host_names_log() {
  static const Logger log = log_for("quorvel_mesh::host_names");
  return log;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno, "creating " + path.string()));
  std::size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from what is done; a call that
  // a signal broke off is tried again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is saved first.
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, "writing " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error::from_errno(errno, "writing " + path.string()));
  return {};
}

}  // namespace

// Only A to Z are folded, whatever the locale: "Relay.Example.NET." gives "relay.example.net", and
// "." alone gives an empty key.
std::string host_key(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string key(host);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string relay_addresses_text(const std::map<std::string, AddressKeeper::Kept>& entries) {
  std::string text;
  for (const auto& [key, kept] : entries) {
    text += key;
    for (const auto& a : kept.ipv4) text += ' ' + a.to_string();
    for (const auto& a : kept.ipv6) text += ' ' + a.to_string();
    text += '\n';
  }
  return text;
}

std::vector<IpAddr> AddressKeeper::kept_ipv4(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::vector<IpAddr>{} : it->second.ipv4;
}

std::vector<IpAddr> AddressKeeper::kept_ipv6(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::vector<IpAddr>{} : it->second.ipv6;
}

std::map<std::string, AddressKeeper::Kept> AddressKeeper::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void AddressKeeper::keep_ipv4_addrs(const std::string& key, std::vector<IpAddr> list) {
  keep(key, std::move(list), &Kept::ipv4);
}

void AddressKeeper::keep_ipv6_addrs(const std::string& key, std::vector<IpAddr> list) {
  keep(key, std::move(list), &Kept::ipv6);
}

// The member pointer picks the list to update, so an IPv4 answer leaves the kept IPv6 list as it
// is. The key is used as given: it has to be in host_key form to meet the entries read from the
// file.
void AddressKeeper::keep(const std::string& key, std::vector<IpAddr> list, std::vector<IpAddr> Kept::*family) {
  if (list.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_hosts) return;
    it = entries_.emplace(key, Kept{}).first;
  }
  auto& kept = it->second.*family;
  if (kept == list) return;
  kept = std::move(list);
  // The file is small and written at once, under the lock, so that two
  // changes never write it out of order.
  save_locked();
}

void AddressKeeper::save_relay_addresses() {
  std::lock_guard lock(mutex_);
  save_locked();
}

// The caller must hold mutex_, which is not recursive and so is not taken here. The text goes to a
// temporary file beside the target and is then renamed over it: a failed write leaves the earlier
// file in place.
void AddressKeeper::save_locked() {
  if (!path_) return;
  // The process id in the name keeps two programs that share a folder from
  // ever writing the same temporary file.
  std::filesystem::path temp = *path_;
  temp.replace_extension(std::to_string(::getpid()) + ".new");
  auto written = write_file(temp, relay_addresses_text(entries_));
  if (written) {
    if (::rename(temp.c_str(), path_->c_str()) != 0)
      written = fail(Error::from_errno(errno, "renaming " + temp.string() + " to " + path_->string()));
  }
  if (!written) {
    ::unlink(temp.c_str());
    host_names_log().debug("keeping the addresses of relays: {}", written.error().text());
  }
}

void AddressKeeper::load_relay_addresses(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  // A file that is missing or refused keeps nothing; it is written anew.
  auto text = read_state_text(path);
  std::istringstream in(text ? std::move(*text) : std::string());
  std::string line;
  // Blank lines count towards the limit too, since continue still moves the counter on.
  for (std::size_t lines = 0; in && lines < max_hosts && std::getline(in, line); ++lines) {
    if (line.ends_with('\r')) line.pop_back();
    std::istringstream fields(line);
    std::string host, field;
    if (!(fields >> host)) continue;
    Kept kept;
    while (fields >> field) {
      auto a = IpAddr::parse(field);
      if (!a) continue;
      (a->is_v4() ? kept.ipv4 : kept.ipv6).push_back(*a);
    }
    // A later line for the same name replaces the earlier one, and a name
    // alone is kept with no addresses.
    std::string key = host_key(host);
    if (key.empty()) continue;
    entries_.insert_or_assign(std::move(key), std::move(kept));
  }
  // From here on changes are written out; loading itself writes nothing.
  path_ = std::move(path);
}

AddressKeeper& address_keeper() {
  static AddressKeeper keeper;
  return keeper;
}

}  // namespace quorvel::mesh
