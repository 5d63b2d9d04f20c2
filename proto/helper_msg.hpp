#pragma once
// The helper's request socket /run/quorvel-helper/pipe: one HelperRequest
// per connection, as a stream frame; answers are read with a limit of 4,096
// bytes.
//
//   HelperRequest  0 InstallUpdate(SignedRelease)   the package bytes follow its answer
//                  1 KeepAwake
//                  2 SetUpNetwork(text)             the caller's user number in decimal

#include <cstdint>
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
using HelperRequest =
    std::variant<helper_request::InstallUpdate, helper_request::KeepAwake, helper_request::SetUpNetwork>;

// The helper's answers, as stream frames on the same connection.
//   HelperAnswer   0 SendFile                 the helper waits for the package bytes
//                  1 InstallerStarted(u32)    the installer's process id, 0 when unknown
//                  2 Done                     installed, or the private network set up
//                  3 Unused                   never sent
//                  4 Failed(text)             the error with its causes
//                  5 ProveIdentity(u64)       connect to the proof pipe of this number
namespace helper_answer {
struct SendFile {
  QV_RECORD(SendFile)
};
struct InstallerStarted {
  std::uint32_t pid = 0;
  QV_TUPLE(InstallerStarted, pid)
};
struct Done {
  QV_RECORD(Done)
};
struct Unused {
  QV_RECORD(Unused)
};
struct Failed {
  std::string error;
  QV_TUPLE(Failed, error)
};
struct ProveIdentity {
  std::uint64_t number = 0;
  QV_TUPLE(ProveIdentity, number)
};
}  // namespace helper_answer
using HelperAnswer = std::variant<helper_answer::SendFile, helper_answer::InstallerStarted, helper_answer::Done,
                                  helper_answer::Unused, helper_answer::Failed, helper_answer::ProveIdentity>;

}  // namespace quorvel::proto
