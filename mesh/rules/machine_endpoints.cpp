/*
 * Filters a device list through one test of kind, status and key, copying the devices that pass.
 */
#include "mesh/rules/machine_endpoints.hpp"

#include "crypto/ed25519.hpp"

namespace quorvel::mesh::rules {

// Any status other than Pending passes, so this says nothing about being online.
bool is_machine_endpoint(const proto::Device& d) {
  return d.kind == proto::DeviceKind::Agent && d.status != proto::DeviceStatus::Pending &&
         crypto::is_valid_public_key(d.id);
}

std::vector<proto::Device> machine_endpoints(std::span<const proto::Device> devices) {
  std::vector<proto::Device> machines;
  for (const proto::Device& d : devices)
    if (is_machine_endpoint(d)) machines.push_back(d);
  return machines;
}

}  // namespace quorvel::mesh::rules
