#pragma once
// The error of every store operation. Its kind tells the control protocol
// which code to answer with (InvalidKey, Forbidden, NotFound, Invalid, or the
// storage error for Db); its display is what the commands print.

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/expected.hpp"

namespace quorvel::store {

class StoreError {
 public:
  enum class Kind { InvalidKey, AlreadyEnrolled, NotFound, Invalid, Db };

  static StoreError invalid_key() { return {Kind::InvalidKey, {}}; }
  static StoreError already_enrolled() { return {Kind::AlreadyEnrolled, {}}; }
  // `what` names the missing thing: "network office", "device nas".
  static StoreError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static StoreError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static StoreError db(std::string message) { return {Kind::Db, std::move(message)}; }
  // Marked as the disk being full when the database said so (sql::DiskFull)
  // or a system call found no room.
  static StoreError db(const Error& error);

  Kind kind() const { return kind_; }
  // The carried text: the missing thing, the refusal, the database's message.
  const std::string& detail() const { return detail_; }
  // A database failure for want of room on the disk.
  bool disk_full() const { return disk_full_; }
  // "join key is invalid, already used or expired", "this device is already
  // enrolled in another network", "{} not found", "{}", "database: {}", or
  // for a full disk "the control plane's disk is full: {}".
  std::string display() const;
  // For the command line, whose errors are Error values.
  Error to_error() const { return Error(display()); }

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail, bool disk_full = false)
      : kind_(kind), detail_(std::move(detail)), disk_full_(disk_full) {}
  Kind kind_;
  std::string detail_;
  bool disk_full_ = false;
};

template <class T>
using StoreResult = expected<T, StoreError>;

inline unexpected<StoreError> refuse(StoreError error) { return unexpected<StoreError>(std::move(error)); }

// Store results as Error results, for callers that only pass errors on.
template <class T>
Result<T> as_result(StoreResult<T> r) {
  if (!r) return fail(r.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quorvel::store
