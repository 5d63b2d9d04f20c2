#pragma once
// The counterparts of the set-up: removing the network service's units with
// everything quorvel-net changed (and, on request, its membership, state and
// account), saying whether the services run, and the helper service's own
// unit, which runs `quorvel-net helper run` as root:
//
//   /etc/systemd/system/quorvel-helper.service
//
// The program folders (/usr/local/libexec/quorvel, /opt/quorvel/libexec) go
// with whichever of the two services is removed last.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quorvel::net {

Result<std::string> uninstall_network_service(bool purge);
Result<void> remove_network_units();
// "quorvel-net: <state>" and "quorvel-network: <state>".
std::string service_status();
std::string helper_unit_text(const std::filesystem::path& net_program);
Result<std::string> helper_install();
Result<std::string> helper_uninstall();
void remove_program_folders();

}  // namespace quorvel::net
