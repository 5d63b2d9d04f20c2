#pragma once
// Every audit record as one line of plain English: who (subject) did what
// (verb) to which thing (object), where (place, with its own leading blank),
// and how it went (detail, shown at the right end of the line). The list
// draws the pieces in their own styles; this only decides them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/activity/activity_record.hpp"
#include "desktop/ui/palette.hpp"
#include "mesh/rules/document.hpp"

namespace quorvel::desktop {

struct ActivitySentence {
  std::string subject, verb, object, place, detail;
  Rgba detail_colour = colour::muted;
  Rgba tone = colour::muted;
  bool code = false;
  std::uint8_t icon = 9;
};

// The signed rules name people by number ("#3"); `directory`, the people of
// the network's newest verified rules, turns a number back into the person.
using PersonDirectory = std::span<const mesh::rules::Entry>;

ActivitySentence activity_sentence(const ActivityRecord& record, const People& people, const std::string& actor,
                                   PersonDirectory directory = {});

// A file change made through the file service, recorded as a command.
struct FileCommand {
  std::string done, tried;
  std::uint8_t icon = 35;
  std::string object;
};
std::optional<FileCommand> file_command(std::span<const std::string> argv);

struct OutcomePiece {
  std::string text;
  Rgba colour = colour::muted;
};
OutcomePiece outcome_piece(const proto::Outcome& outcome);

// A control plane's or a machine's change of the network, rewritten.
struct ChangeWords {
  std::optional<std::string> subject;  // replaces the actor when set
  std::string verb;
  std::uint8_t icon = 9;
};
ChangeWords network_change_words(const ActivityRecord& record, const People& people, const std::string& action,
                                 PersonDirectory directory = {});

}  // namespace quorvel::desktop
