#include "base/fatal.hpp"

#include <exception>

namespace quorvel {

namespace {

thread_local std::optional<FatalSite> site;

}  // namespace

void fatal(std::string message, SourcePlace where) {
  site = FatalSite{std::move(message), where.file, where.line, where.column};
  std::terminate();
}

#if defined(__cpp_lib_source_location)
void fatal(std::string message, std::source_location where) {
  fatal(std::move(message), SourcePlace{where.file_name(), static_cast<std::uint32_t>(where.line()),
                                        static_cast<std::uint32_t>(where.column())});
}
#else
void fatal(std::string message, const char* file, std::uint32_t line, std::uint32_t column) {
  fatal(std::move(message), SourcePlace{file, line, column});
}
#endif

std::optional<FatalSite> fatal_site() { return site; }

}  // namespace quorvel
