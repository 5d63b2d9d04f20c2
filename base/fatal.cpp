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

std::optional<FatalSite> fatal_site() { return site; }

}  // namespace quorvel
