#pragma once
// The end of a program that cannot go on: a broken invariant, or a facility
// it cannot work without. The message and the place in the source are kept
// for the failing thread, so that the failure hook's crash record says where
// the program stopped; then the program ends through std::terminate, as it
// does for an exception that nothing caught (where the place is unknown).

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

namespace quorvel {

struct FatalSite {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// The site of this thread's call of fatal(), if it made one.
std::optional<FatalSite> fatal_site();

}  // namespace quorvel
