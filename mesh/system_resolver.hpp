#pragma once
// The system's name resolution as a HostResolver: addresses through
// getaddrinfo (so /etc/hosts, nsswitch and resolv.conf apply as for every
// other program), TXT records through the system's DNS servers. Each question
// runs on a thread of its own, so that a caller's time limit ends the wait at
// once even though the system call cannot be interrupted; the thread finishes
// the call and drops the answer.

#include <memory>

#include "mesh/host_lookup.hpp"

namespace quorvel::mesh {

class SystemResolver final : public HostResolver, public std::enable_shared_from_this<SystemResolver> {
 public:
  std::string_view debug_name() const override { return "SystemResolver"; }
  Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
  Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  // The system keeps no cache of its own here: nothing to clear.
  void clear_cache() override {}
  // The system rereads its configuration by itself; the same resolver goes on.
  std::shared_ptr<HostResolver> reset() override { return shared_from_this(); }
};

}  // namespace quorvel::mesh
