#pragma once
// The helper's request socket /run/quorvel-helper/pipe: one HelperRequest
// per connection, as a stream frame; answers are read with a limit of 4,096
// bytes.
//
//   HelperRequest  0 InstallUpdate(SignedRelease)   the package bytes follow its answer
//                  1 KeepAwake
//                  2 SetUpNetwork(text)             the caller's user number in decimal

#include <string>
#include <variant>

#include "proto/body.hpp"
#include "proto/record.hpp"
#include "proto/release.hpp"

namespace quorvel::proto {

namespace helper_request {
struct InstallUpdate {
  SignedRelease release;
  QV_TUPLE(InstallUpdate, release)
};
struct KeepAwake {
  QV_RECORD(KeepAwake)
};
struct SetUpNetwork {
  std::string user;
  QV_TUPLE(SetUpNetwork, user)
};
}  // namespace helper_request
using HelperRequest = std::variant<helper_request::InstallUpdate, helper_request::KeepAwake, helper_request::SetUpNetwork>;

}  // namespace quorvel::proto
