#include "mesh/host_text.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/text.hpp"
#include "mesh/rules/fronts.hpp"
#include "proto/dns_checks.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh {

Result<std::string> parse_host(std::string_view text) {
  const std::string_view plain = trim(text);
  std::string_view inner = plain;
  const bool bracketed = inner.size() >= 2 && inner.front() == '[' && inner.back() == ']';
  if (bracketed) inner = inner.substr(1, inner.size() - 2);
  if (auto address = proto::IpAddr::parse(inner)) {
    // Brackets only ever enclose an IPv6 address.
    if (!bracketed || address->is_v6()) return address->to_string();
  }
  std::string name(bracketed ? plain : inner);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A name never ends in a label of digits alone: "10.1" or "0x7f.1" would
  // be read by the system's look-up as an address in a short form.
  const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
  const bool numeric = last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!bracketed && !numeric && rules::is_host_name(name)) {
    if (proto::dns::under_quorvel(name))
      return fail(fmt::format("{} is a device of the network itself; use it directly, not behind a machine", plain));
    return name;
  }
  return fail(fmt::format("{} is neither a name nor an address", plain));
}

}  // namespace quorvel::mesh
