#pragma once
// The end of a program that cannot go on: a broken invariant, or a facility
// it cannot work without. The message and the place in the source are kept
// for the failing thread, so that the failure hook's crash record says where
// the program stopped; then the program ends through std::terminate, as it
// does for an exception that nothing caught (where the place is unknown).

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// A place in the source, taken where it is asked for: as a default argument,
// the caller's place. (One of our own: the standard one needs a compiler
// built-in that not every compiler this tree builds with has.)
struct SourcePlace {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                       std::uint32_t column = __builtin_COLUMN()) {
    return SourcePlace{file, line, column};
  }
};

struct FatalSite {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

[[noreturn]] void fatal(std::string message, SourcePlace where = SourcePlace::current());

// The site of this thread's call of fatal(), if it made one.
std::optional<FatalSite> fatal_site();

}  // namespace quorvel
