#pragma once
// What the last whole-log check of the network saw of each source, kept
// for the next check in "log-check-tips" in the app's state folder: so
// that records removed or replaced since are found also when the app was
// closed in between. One network's tips at a time; another network's, or a
// file that does not read, count as none.
//
//   file   network(32) tips[]
//   tip    source?(32) name log seq time_ms hash(32)

#include <filesystem>
#include <map>

#include "base/error.hpp"
#include "mesh/rules/audit_log.hpp"

namespace quorvel::desktop {

inline constexpr const char* check_tips_file = "log-check-tips";

using CheckTips = std::map<mesh::rules::AuditSource, mesh::rules::CheckTip>;

CheckTips load_check_tips(const std::filesystem::path& state_dir, const proto::Bytes32& network);
Result<void> save_check_tips(const std::filesystem::path& state_dir, const proto::Bytes32& network,
                             const CheckTips& tips);

}  // namespace quorvel::desktop
