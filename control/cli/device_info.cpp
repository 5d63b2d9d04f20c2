/*
 * Describes this machine to the mesh, taking the name from the environment when it is usable and
 * from the system otherwise, and always producing a value rather than an error.
 */
#include "control/cli/device_info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/version.hpp"
#include "control/cli/text_forms.hpp"
#include "proto/body_io.hpp"

namespace quorvel::control {
namespace {

bool is_utf8(std::string_view s) {
  return proto::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Invalid bytes become U+FFFD, one for each byte that starts no character.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Takes the shortest valid run of one to four bytes at each position. In "a\xff" followed by
  // "b", "a" is copied, no run from \xff is valid, so it is replaced, and "b" is copied next.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    for (; n <= 4 && i + n <= s.size(); ++n)
      if (is_utf8(s.substr(i, n))) break;
    if (n <= 4 && i + n <= s.size()) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

proto::DeviceInfo local_device_info() {
  proto::DeviceInfo info;
  const char* name = std::getenv("QUORVEL_DEVICE_NAME");
  // A name that is blank or not UTF-8 counts as unset. One that passes is kept as given, outer
  // spaces included.
  if (name && is_utf8(name) && !trim_white_space(name).empty()) {
    info.hostname = name;
  } else {
    struct utsname uts {};
    if (::uname(&uts) == 0) info.hostname = lossy_utf8(uts.nodename);
  }
  info.os = "linux";
  info.arch = "x86_64";
  info.version = std::string(version_text);
  return info;
}

}  // namespace quorvel::control
