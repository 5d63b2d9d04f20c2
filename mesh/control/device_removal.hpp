#pragma once
// Taking a device out of the network, or turning away one that waits for an
// admin's yes. A device is named by its name (exactly) or its key (64
// hexadecimal digits, either case), white space around it not counted.
//
//   without signed rules              RemoveDevice on quorvel/control/4
//   a waiting device the rules do     one question on quorvel/trust/1; the
//   not admit                         rules stay as they are
//   any other device                  a new version of the rules without it

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// The waiting device a text names, or none: the text is trimmed and
// lower-cased, then compared with each device's key in lower-case
// hexadecimal, then with their names. Two waiting under that name cannot be
// told apart: "several devices called {} wait; use the key instead of the
// name".
Result<std::optional<proto::Waiting>> find_waiting_device(const std::vector<proto::Waiting>& waiting,
                                                          std::string_view text);

// The removed or refused device. Refusals: "several devices called {} wait;
// use the key instead of the name", "an admin device cannot remove itself",
// "device not found", the edit road's and the control plane's own.
Task<Result<proto::Device>> remove_device(const RulesClient& client, const proto::Bytes32& network,
                                          std::string device);

}  // namespace quorvel::mesh
