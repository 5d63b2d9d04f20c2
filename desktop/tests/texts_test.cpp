// Texts that the pages make from a machine's failures.

#include <gtest/gtest.h>

#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {
namespace {

TEST(Texts, AMachinesFailureAsAPersonReadsIt) {
  // The 64 characters are the length that is swapped for the machine's name; the case with
  // id.substr(1), at 63, must come back unchanged.
  const std::string id(64, 'a');
  // A timeout is replaced whole by advice, while other texts keep their wording, spacing and
  // punctuation around the id.
  const struct {
    std::string text, shown;
  } cases[] = {
      {"timed out connecting to " + id, "It did not answer. Check that it is switched on and online, then try again."},
      {"connecting to " + id + ": refused", "connecting to nas: refused"},
      {"(" + id + "), closed", "(nas), closed"},
      {"an id of 63 " + id.substr(1) + " stays", "an id of 63 " + id.substr(1) + " stays"},
      {"two  spaces stay", "two  spaces stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_machine_error(c.text, "nas"), c.shown) << c.text;
  // The name goes in first; as_sentence then raises the first letter and adds the full stop.
  EXPECT_EQ(as_sentence(friendly_machine_error("connecting to " + id + ": refused", "nas")),
            "Connecting to nas: refused.");
}

}  // namespace
}  // namespace quorvel::desktop
