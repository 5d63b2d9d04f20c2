#include "base/error.hpp"

#include <cstring>

namespace quorvel {
namespace {

ErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case EEXIST: return ErrorKind::already_exists;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET:
    case EPIPE: return ErrorKind::connection_reset;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EINTR: return ErrorKind::interrupted;
    case EINVAL: return ErrorKind::invalid_input;
    case ECANCELED: return ErrorKind::cancelled;
    default: return ErrorKind::other;
  }
}

}  // namespace

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

Error Error::from_errno(int errno_value) {
  Error e(std::strerror(errno_value), kind_of_errno(errno_value));
  e.errno_ = errno_value;
  return e;
}

Error Error::from_errno(int errno_value, std::string context_words) {
  return from_errno(errno_value).context(std::move(context_words));
}

Error Error::context(std::string words) && {
  chain_.insert(chain_.begin(), std::move(words));
  return std::move(*this);
}

Error Error::context(std::string words) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(words));
}

std::string Error::text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message();
  if (chain_.size() == 2) {
    out += "\n\nCaused by:\n    " + chain_[1];
  } else if (chain_.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain_.size(); ++i) out += "\n    " + std::to_string(i - 1) + ": " + chain_[i];
  }
  return out;
}

}  // namespace quorvel
