#include "proto/toml_records.hpp"

#include "proto/toml_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "proto/diag.hpp"

namespace quorvel::proto {

namespace {
using namespace toml_read;
}  // namespace

namespace toml_read {
// Which fields may be absent: from `defaults_from` on they take the value of
// a fresh record in both forms; optional fields before it only in a table.
template <class T>
struct Shape;
template <>
struct Shape<DeviceAddrs> {
  static constexpr std::size_t defaults_from = 2;
};
template <>
struct Shape<Membership> {
  static constexpr std::size_t defaults_from = 3;
};
template <>
struct Shape<Crash> {
  static constexpr std::size_t defaults_from = 14;
};

}  // namespace toml_read

Result<DeviceAddrs> device_addrs_from_toml(const toml::node& value) { return toml_read::read_top<DeviceAddrs>(value); }
Result<Membership> membership_from_toml(const toml::node& value) { return toml_read::read_top<Membership>(value); }
Result<Crash> crash_from_toml(const toml::node& value) { return toml_read::read_top<Crash>(value); }

Result<toml::table> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column), ErrorKind::invalid_data);
  }
}

}  // namespace quorvel::proto
