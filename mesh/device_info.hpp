#pragma once
// What this computer tells a control plane about itself when it joins, and
// what a sign-in mail names it by.

#include "proto/member.hpp"

namespace quorvel::mesh {

// The host name is QUORVEL_DEVICE_NAME exactly as set when it is UTF-8 and
// holds more than blanks, else the kernel's node name (bytes that are not
// UTF-8 replaced); os "linux", arch "x86_64", this program's version text.
proto::DeviceInfo local_device_info();

}  // namespace quorvel::mesh
