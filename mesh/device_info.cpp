/*
 * Builds a fresh DeviceInfo on each call from the environment, the kernel and fixed texts.
 */
#include "mesh/device_info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/text.hpp"
#include "base/version.hpp"

namespace quorvel::mesh {

proto::DeviceInfo local_device_info() {
  proto::DeviceInfo info;
  const char* name = std::getenv("QUORVEL_DEVICE_NAME");
  if (name && is_utf8(name) && !trim(name).empty()) {
    info.hostname = name;
  } else {
    struct utsname uts {};
    // When uname fails as well, hostname keeps its default value and the caller gets no error.
    if (::uname(&uts) == 0) info.hostname = utf8_lossy(uts.nodename);
  }
  info.os = "linux";
  info.arch = "x86_64";
  info.version = std::string(version_text);
  return info;
}

}  // namespace quorvel::mesh
