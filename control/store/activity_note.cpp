#include "control/store/activity_note.hpp"

namespace quorvel::store {

std::string removed_activity_note(const ActivityCut& cut, std::uint64_t removed, std::uint32_t keep_days) {
  // One writer for the note, shared with the reader that checks it.
  return mesh::rules::removal_note_text(removed, cut.before_ms, keep_days, cut.entries);
}

}  // namespace quorvel::store
