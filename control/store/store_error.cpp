#include "control/store/store_error.hpp"

namespace quorvel::store {

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::InvalidKey: return "join key is invalid, already used or expired";
    case Kind::AlreadyEnrolled: return "this device is already enrolled in another network";
    case Kind::NotFound: return detail_ + " not found";
    case Kind::Invalid: return detail_;
    case Kind::Db: return "database: " + detail_;
  }
  return detail_;
}

}  // namespace quorvel::store
