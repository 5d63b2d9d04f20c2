#pragma once
// The records kept as TOML rather than in the body encoding: the device's
// membership of a network (control.toml), with the control plane's addresses
// nested in it, and the record of a program failure (reports/crash.toml).
//
// Each reader takes one parsed TOML value: a table whose keys are the field
// names, or an array giving the fields by position. Keys are compared byte
// for byte; keys the record does not name are skipped; absent keys are
// examined in field order after every present key was read, the first
// required one failing with "missing field `name`". Errors inside a nested
// value carry its key path and position ("key `control_addrs.relays` at line
// 3, column 12") in front of the message.
//
//   DeviceAddrs  relays[] direct[]                                   (both required)
//   Membership   control network name | relays[] control_addrs fallback[] own_routes
//                (after | : default when absent)
//   Crash        program version build(u64) os os_version arch gpu? doing? thread
//                at(u64) message location stack[] log  (gpu, doing: none when absent
//                from a table; every field is needed in the positional form)
//
// Integers beyond signed 64 bits are read too: one that unsigned 64 bits
// hold is taken by a u64 field, one that only 128 bits hold fails where it
// is read ("invalid type: integer `{}` as i128, expected u64"), and one that
// 128 bits do not hold fails the whole document ("integer number
// overflowed"), whatever its key. So does a float that a 64-bit float does
// not hold ("floating-point number overflowed").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

struct Membership {
  std::string control;
  std::string network;
  std::string name;
  std::vector<std::string> relays;
  DeviceAddrs control_addrs;
  std::vector<std::string> fallback;
  bool own_routes = false;
  QV_RECORD(Membership, control, network, name, relays, control_addrs, fallback, own_routes)
};

struct Crash {
  std::string program;
  std::string version;
  std::uint64_t build = 0;
  std::string os;
  std::string os_version;
  std::string arch;
  std::optional<std::string> gpu;
  std::optional<std::string> doing;
  std::string thread;
  // Seconds since 1970-01-01 00:00 UTC.
  std::uint64_t at = 0;
  std::string message;
  std::string location;
  std::vector<std::string> stack;
  std::string log;
  QV_RECORD(Crash, program, version, build, os, os_version, arch, gpu, doing, thread, at, message, location, stack, log)
};

Result<DeviceAddrs> device_addrs_from_toml(const toml::node& value);
Result<Membership> membership_from_toml(const toml::node& value);
Result<Crash> crash_from_toml(const toml::node& value);

// Parses a whole document; the reader's own error (with line and column) on
// failure. Integers beyond signed 64 bits come back in a form that only the
// readers above understand (strings marked as such).
Result<toml::table> parse_toml_document(std::string_view text);

}  // namespace quorvel::proto
