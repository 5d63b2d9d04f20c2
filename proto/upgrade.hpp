#pragma once
// The upgrade protocol, "quorvel/upgrade/1": an admin's device asks another
// device for its version and update state, or asks it to update now.
//
//   asker  -> asked   UpgradeQuestion   one byte: 0 Status | 1 UpdateNow
//   asked  -> asker   UpgradeAnswer     0 Status(version text, build u64, state UpdateState)
//                                       | 1 Refused(text)
//
// One question a connection, on one bidirectional stream; both sides read
// the other's frame with a limit of 4,096 bytes.
//
//   UpdateState  0 Idle | 1 CannotUpdate(text) | 2 Looking | 3 Downloading(percent, one raw byte)
//                | 4 WaitingForPerson | 5 Installing | 6 Done | 7 Failed(text)

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

inline constexpr std::size_t upgrade_frame_limit_bytes = 4096;

QV_ENUM(UpgradeQuestion, Status, UpdateNow)

namespace update_state {
struct Idle {
  QV_RECORD(Idle)
};
struct CannotUpdate {
  std::string reason;
  QV_TUPLE(CannotUpdate, reason)
};
struct Looking {
  QV_RECORD(Looking)
};
struct Downloading {
  std::uint8_t percent = 0;  // 0 to 100
  QV_TUPLE(Downloading, percent)
};
struct WaitingForPerson {
  QV_RECORD(WaitingForPerson)
};
struct Installing {
  QV_RECORD(Installing)
};
struct Done {
  QV_RECORD(Done)
};
struct Failed {
  std::string error;
  QV_TUPLE(Failed, error)
};
}  // namespace update_state

using UpdateState = std::variant<update_state::Idle, update_state::CannotUpdate, update_state::Looking,
                                 update_state::Downloading, update_state::WaitingForPerson, update_state::Installing,
                                 update_state::Done, update_state::Failed>;

namespace upgrade_answer {
struct Status {
  std::string version;  // the answering program's version text
  std::uint64_t build = 0;
  UpdateState state;
  QV_RECORD(Status, version, build, state)
};
// The answering device's text, which the asker turns into its error.
struct Refused {
  std::string text;
  QV_TUPLE(Refused, text)
};
}  // namespace upgrade_answer

using UpgradeAnswer = std::variant<upgrade_answer::Status, upgrade_answer::Refused>;

}  // namespace quorvel::proto
