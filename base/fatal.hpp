#pragma once
// The end of a program that cannot go on: a broken invariant, or a facility
// it cannot work without. The message and the place in the source are kept
// for the failing thread, so that the failure hook's crash record says where
// the program stopped; then the program ends through std::terminate, as it
// does for an exception that nothing caught (where the place is unknown).

#include <cstdint>
#include <optional>
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quorvel {

// A place in the source.
struct SourcePlace {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct FatalSite {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// `where` is the caller's place: through the standard library's form where
// it has one; the fuzzing compiler's library has none, and the compiler's
// own built-ins stand in.
#if defined(__cpp_lib_source_location)
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());
#else
[[noreturn]] void fatal(std::string message, const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                        std::uint32_t column = __builtin_COLUMN());
#endif
[[noreturn]] void fatal(std::string message, SourcePlace where);

// The site of this thread's call of fatal(), if it made one.
std::optional<FatalSite> fatal_site();

}  // namespace quorvel
