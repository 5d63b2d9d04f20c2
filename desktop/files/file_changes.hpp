#pragma once
// Changes of a machine's files from the page's dialogs: a new folder or
// text file, a rename or move, a delete. Each item is one change request to
// the machine's agent on one connection, in order; an item that fails does
// not stop the others, and the first problem is what the person reads.

#include <optional>
#include <string>
#include <vector>

#include "desktop/files/folder_pane.hpp"
#include "proto/agent.hpp"

namespace quorvel::desktop::files {

struct ChangeItem {
  proto::FileChange change;
  // The name the person knows the item by, given back when it failed.
  std::string name;
};

struct ChangeOutcome {
  std::vector<std::string> failed;
  std::optional<AgentErrorText> problem;
};

Task<Result<ChangeOutcome>> change_files(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target,
                                         std::vector<ChangeItem> items);

}  // namespace quorvel::desktop::files
