/*
 * Keeps the service's settings as small files of one state folder. Switching a marker on and
 * saving the exit both go through one helper that rewrites a file in place: a marker is the empty
 * text, the exit two lines. Nothing is cached, so each load asks the file system again. Loading
 * turns what is missing or unreadable into defaults, while saving hands its first error to the
 * caller. The text of an exit choice is written by one function and read back by another, so the
 * two must change together.
 */
#include "network/flag_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

namespace {

Error writing_error(const fs::path& path, Error cause) {
  return std::move(cause).context("writing " + path.string());
}

// Writes the whole text in place, creating or truncating the file.
Result<void> write_in_place(const fs::path& path, std::string_view text) {
  // The service's own files: private, as the folder they are in.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(writing_error(path, Error::from_errno(errno)));
  // write may take only part of the text; done counts the bytes taken and the next turn goes on
  // from there. Empty text skips the loop, which leaves the empty file a marker needs.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return fail(writing_error(path, Error::from_errno(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) < 0) return fail(writing_error(path, Error::from_errno(errno)));
  return {};
}

}  // namespace

bool marker_present(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  // Looks at the entry itself, not at a link's target: a dangling symbolic link counts as present,
  // an error as absent.
  const auto status = fs::symlink_status(dir / name, ec);
  return !ec && fs::exists(status);
}

Result<void> set_flag_file(const fs::path& dir, std::string_view name, bool on) {
  const fs::path path = dir / name;
  if (on) return write_in_place(path, {});
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(writing_error(path, Error::from_errno(errno)));
  return {};
}

std::string exit_choice_text(const ExitChoice& choice) {
  if (std::holds_alternative<ExitOff>(choice)) return "off";
  if (std::holds_alternative<ExitAny>(choice)) return "any";
  return std::get<ExitMachine>(choice).name;
}

Result<ExitChoice> parse_exit_choice(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed == "off" || trimmed == "none") return ExitChoice{ExitOff{}};
  if (trimmed == "any" || trimmed == "auto") return ExitChoice{ExitAny{}};
  if (auto selector = mesh::rules::check_selector(trimmed)) {
    // A valid selector that is not a single device name ends in the same error as a malformed one.
    if (const std::string* name = mesh::rules::selected_device_name(*selector)) {
      return ExitChoice{ExitMachine{*name}};
    }
  }
  return fail(std::string(trimmed) + " is not the name of a machine; write the name, `any`, or `off`");
}

ExitSetting load_exit_setting(const fs::path& dir) {
  ExitSetting setting;
  setting.exit_on = marker_present(dir, exit_on_marker);
  std::ifstream in(dir / exit_file, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  if (!is_utf8(text)) text.clear();
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // "any\r\nlan\r\n" gives the lines "any" and "lan": rest is empty after the last line end, so no
  // empty third line follows.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!lines.empty()) {
    // A choice that does not parse keeps the default, off; the second line still decides lan.
    if (auto choice = parse_exit_choice(lines[0])) setting.choice = std::move(*choice);
  }
  setting.lan = lines.size() >= 2 && lines[1] == "lan";
  return setting;
}

Result<void> save_exit_setting(const fs::path& dir, const ExitSetting& setting) {
  std::string text = exit_choice_text(setting.choice);
  text += '\n';
  text += setting.lan ? "lan" : "no-lan";
  text += '\n';
  QV_TRY(write_in_place(dir / exit_file, text));
  // With choice "any" the marker is set even if exit_on is false. With choice off and exit_on
  // false only the file changes, to "off" and the lan line.
  if (setting.exit_on || !std::holds_alternative<ExitOff>(setting.choice)) {
    QV_TRY(set_flag_file(dir, exit_on_marker, true));
  }
  return {};
}

StoredSettings load_stored_settings(const fs::path& dir) {
  StoredSettings s;
  s.off = marker_present(dir, off_marker);
  s.own_names = !marker_present(dir, own_names_marker);
  if (marker_present(dir, no_subnets_marker)) {
    s.subnets = SubnetChoice::off;
  } else if (marker_present(dir, subnets_marker)) {
    s.subnets = SubnetChoice::on;
  }
  s.exit = load_exit_setting(dir);
  s.trust_https = marker_present(dir, trust_https_marker);
  s.strict_subnets = marker_present(dir, strict_subnets_marker);
  return s;
}

}  // namespace quorvel::network
