/*
 * Turns the errors of the database and of system calls into store errors, and puts each store
 * error into the one text that commands print.
 */
#include "control/store/store_error.hpp"

#include <cerrno>

#include "control/store/sqlite.hpp"

namespace quorvel::store {

StoreError StoreError::db(const Error& error) {
  return {Kind::Db, error.text(), error.detail<sql::DiskFull>() != nullptr || error.sys_errno() == ENOSPC};
}

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::InvalidKey: return "join key is invalid, already used or expired";
    case Kind::AlreadyEnrolled: return "this device is already enrolled in another network";
    case Kind::NotFound: return detail_ + " not found";
    case Kind::Invalid: return detail_;
    case Kind::Db: return (disk_full_ ? "the control plane's disk is full: " : "database: ") + detail_;
  }
  // Reached only by a kind_ outside the enumerators, as each named case has returned above.
  return detail_;
}

}  // namespace quorvel::store
