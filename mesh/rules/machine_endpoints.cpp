#include "mesh/rules/machine_endpoints.hpp"

#include "crypto/ed25519.hpp"

namespace quorvel::mesh::rules {

std::vector<proto::Device> machine_endpoints(std::span<const proto::Device> devices) {
  std::vector<proto::Device> machines;
  for (const proto::Device& d : devices)
    if (d.kind == proto::DeviceKind::Agent && d.status != proto::DeviceStatus::Pending &&
        crypto::is_valid_public_key(d.id))
      machines.push_back(d);
  return machines;
}

}  // namespace quorvel::mesh::rules
