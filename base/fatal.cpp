#include "base/fatal.hpp"

#include <exception>

namespace quorvel {

namespace {

thread_local std::optional<FatalSite> site;

}  // namespace

void fatal(std::string message, std::source_location where) {
  site = FatalSite{std::move(message), where.file_name(), static_cast<std::uint32_t>(where.line()),
                   static_cast<std::uint32_t>(where.column())};
  std::terminate();
}

std::optional<FatalSite> fatal_site() { return site; }

}  // namespace quorvel
