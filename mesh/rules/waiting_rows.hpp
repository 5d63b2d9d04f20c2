#pragma once
// The devices waiting for approval, as the pages list them: from the signed
// rules' keeper when the network's rules are signed, else from the control
// plane's overview.

#include <optional>
#include <vector>

#include "mesh/rules/document.hpp"
#include "proto/network_overview.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

struct WaitingRow {
  proto::Waiting waiting;
  // The rules give the device's person the role Admin.
  bool admin = false;
  bool operator==(const WaitingRow&) const = default;
};

// `admin` is only told on an admin's device of the newest version; this
// device's own waiting entry is left out.
std::vector<WaitingRow> waiting_rows(const std::optional<Bytes32>& network, const Bytes32& device,
                                     const proto::Overview* overview);

}  // namespace quorvel::mesh::rules
