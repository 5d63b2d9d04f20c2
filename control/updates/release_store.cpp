/*
 * Reads, writes and prunes the signed records and payloads of the updates folder. The readers load
 * a record's bytes, decode them, then check target, signature and payload, and a failure at any
 * step gives an empty result. Records are replaced through a temporary file and a rename, and
 * pruning asks the same checked readers which payloads are still needed. Nothing is cached between
 * calls, so each one sees the folder as it is then.
 */
#include "control/updates/release_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "crypto/encoding.hpp"
#include "mesh/control/release_signatures.hpp"
#include "proto/body.hpp"

namespace quorvel::updates {
namespace fs = std::filesystem;

namespace {

// An empty file gives an empty vector, not none; refusing it is left to the decoder.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A build number of an archived record: decimal digits with an optional "+".
std::optional<std::uint64_t> archived_build(std::string_view name, std::string_view target) {
  std::string prefix = std::string(target) + ".b";
  constexpr std::string_view suffix = ".release";
  // The "<=" demands at least one character between prefix and suffix: "macos.b.release" has
  // exactly 7 + 8 and is refused, while "macos.b12.release" has 17 and leaves "12".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // std::from_chars takes no leading plus, so one is removed here; a second one still fails below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses a number too large for 64 bits, and trailing characters such as the "x" of "12x",
  // where parsing stops early.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

proto::ChannelRelease as_dev(proto::SignedRelease s) {
  return proto::ChannelRelease{proto::UpdateChannel::Dev, std::move(s), {}};
}

}  // namespace

bool is_platform_target(std::string_view target) {
  return std::find(platform_targets.begin(), platform_targets.end(), target) != platform_targets.end();
}

bool is_reserved_target(std::string_view target) { return target == incoming_name; }

bool path_in_list(const fs::path& path, std::span<const fs::path> list) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      // A trailing separator shows up as an empty last component.
      if (!part.empty()) out.push_back(part.string());
    }
    return out;
  };
  auto mine = components(path);
  for (const auto& other : list) {
    if (other.native() == path.native()) return true;
    if (components(other) == mine) return true;
  }
  return false;
}

std::string ReleaseStore::payload_name(const proto::Release& release) {
  // Named by content hash, so records of one target with the same bytes share a payload file, and
  // a new payload does not replace the one an older record names.
  return release.target + "." + crypto::to_hex(release.sha256);
}

std::string ReleaseStore::archive_name(std::string_view target, std::uint64_t build) {
  return std::string(target) + ".b" + std::to_string(build) + ".release";
}

bool ReleaseStore::payload_present(const proto::Release& release) const {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as absent instead of throwing.
  return fs::is_regular_file(payload_path(release), ec);
}

std::optional<proto::SignedRelease> ReleaseStore::read_release_file(const fs::path& path,
                                                                    std::string_view target) const {
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  auto record = proto::decode_body<proto::SignedRelease>(*bytes);
  if (!record) return std::nullopt;
  // A file name is not signed, so a genuine record of another target copied to this path is caught
  // by the target it names itself.
  if (record->release.target != target || !mesh::verify_signed_release(key_, *record) ||
      !payload_present(record->release)) {
    return std::nullopt;
  }
  return std::move(*record);
}

std::optional<proto::SignedRelease> ReleaseStore::current_release(std::string_view target) const {
  return read_release_file(dir_ / (std::string(target) + ".release"), target);
}

std::optional<proto::ChannelRelease> ReleaseStore::stable_release(std::string_view target) const {
  auto bytes = read_whole(dir_ / (std::string(target) + ".stable"));
  if (!bytes) return std::nullopt;
  auto record = proto::decode_body<proto::ChannelRelease>(*bytes);
  if (!record) return std::nullopt;
  if (record->channel != proto::UpdateChannel::Stable || record->signed_.release.target != target ||
      !mesh::channel_release_valid(key_, *record) || !payload_present(record->signed_.release)) {
    return std::nullopt;
  }
  return std::move(*record);
}

std::optional<proto::SignedRelease> ReleaseStore::release_of_build(std::string_view target, std::uint64_t build) const {
  if (auto current = current_release(target); current && current->release.build == build) return current;
  auto archived = read_release_file(dir_ / archive_name(target, build), target);
  // The build in the file name proves nothing either; the record's own number has to match.
  if (archived && archived->release.build == build) return archived;
  return std::nullopt;
}

std::optional<proto::ChannelRelease> ReleaseStore::release_for_channel(std::string_view target, bool stable) const {
  if (stable) {
    if (auto s = stable_release(target)) return s;
    // On stable, only the notes go on to the current record; a platform without a stable release
    // gets nothing.
    if (target != notes_target) return std::nullopt;
  }
  if (auto current = current_release(target)) return as_dev(std::move(*current));
  return std::nullopt;
}

Result<void> ReleaseStore::write_release_file(std::string_view name, std::span<const std::uint8_t> bytes) const {
  // The temporary file sits in the same folder because rename cannot cross file systems. A failed
  // write may leave it behind, and O_TRUNC clears it next time.
  fs::path temp = dir_ / incoming_record_name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::from_errno(errno, "writing " + temp.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, "writing " + temp.string()));
    }
    // write may take fewer bytes than asked, so the loop goes on from what was taken.
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the final name pointing at a record
  // whose bytes never reached the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "writing " + temp.string()));
  }
  if (::close(fd) != 0) return fail(Error::from_errno(errno, "writing " + temp.string()));
  fs::path final_path = dir_ / name;
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    return fail(Error::from_errno(errno, "writing " + final_path.string()));
  }
  return {};
}

void ReleaseStore::prune_target_files(std::string_view target) const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Compares everything before the first dot, so pruning "macos" leaves a file such as
    // "macos2.release" alone.
    if (std::string_view(name).substr(0, name.find('.')) == target) names.push_back(std::move(name));
    if (ec) break;
  }

  std::vector<std::pair<std::uint64_t, std::string>> builds;
  for (const auto& name : names) {
    if (auto b = archived_build(name, target)) builds.emplace_back(*b, name);
  }
  // Sorted by number, since as text "b9" would come after "b10" and count as newer.
  std::stable_sort(builds.begin(), builds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  // These two records are kept by name, even when they do not read back; their payloads are kept
  // only when they do.
  std::vector<fs::path> keep{dir_ / (std::string(target) + ".release"), dir_ / (std::string(target) + ".stable")};
  std::vector<proto::Release> releases;
  if (auto current = current_release(target)) releases.push_back(current->release);
  if (auto stable = stable_release(target)) releases.push_back(stable->signed_.release);
  // The limit counts builds looked at, not builds kept. With builds 1 to 12, those from 12 down to
  // 3 are read; if 7 fails its checks it is removed, and 2 does not take its place.
  for (std::size_t i = 0; i < builds.size() && i < kept_archived_builds; ++i) {
    fs::path archived = dir_ / builds[i].second;
    if (auto r = read_release_file(archived, target)) {
      keep.push_back(archived);
      releases.push_back(r->release);
    }
  }
  // Payloads are collected from the stable release too, so it stays usable after its archived
  // record has dropped out of the newest ten.
  for (const auto& r : releases) keep.push_back(payload_path(r));

  for (const auto& name : names) {
    fs::path p = dir_ / name;
    // A failed removal is ignored, and the file comes up again at the next pruning.
    if (!path_in_list(p, keep)) fs::remove(p, ec);
  }
}

}  // namespace quorvel::updates
