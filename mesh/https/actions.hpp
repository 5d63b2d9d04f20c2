#pragma once
// The HTTPS actions of the desktop application: turn HTTPS on or off, a new
// authority for this device, trust the network's authorities on this
// computer or stop, let a machine serve something, stop serving it. Every
// change of the signed rules goes through the edit road; each action gives
// only its draft edit and its texts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/authority_check.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::mesh::https {

namespace https_action {
struct SetOn {
  bool on = false;
};
// A new authority for this device, then a signing pass.
struct StartOver {};
struct TrustHere {
  bool on = false;
};
// An admin's choice of something `machine` (its name in the rules) serves.
struct Serve {
  std::string machine;
  proto::Front front;
};
// Removes the machine's front of that name (absent: of its own name).
struct Stop {
  std::string machine;
  std::optional<std::string> name;
};
}  // namespace https_action
using HttpsAction = std::variant<https_action::SetOn, https_action::StartOver, https_action::TrustHere,
                                 https_action::Serve, https_action::Stop>;

// Asks this computer's network service about trusting the network's
// authorities: none asks what it does, a value sets it. Gives the service's
// truth value, or none when no service (or one too old) answers. The
// program binds it to the service pipe's trust_authorities_here.
using TrustHereAsk = std::function<Task<Result<std::optional<bool>>>(std::optional<bool>)>;

struct HttpsContext {
  // This device's endpoint and the control plane; asks are limited to 20 s.
  RulesClient client;
  rules::Bytes32 network{};
  std::filesystem::path state_dir;
  TrustHereAsk trust_here;
  // The system's folders of trusted authorities.
  std::vector<std::filesystem::path> anchors = crypto::system_anchor_folders();
};

// A text for the page, or the error.
Task<Result<std::string>> set_https(HttpsAction action, const HttpsContext& context);

}  // namespace quorvel::mesh::https
