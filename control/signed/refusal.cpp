#include "control/signed/refusal.hpp"

#include "base/log.hpp"

namespace quorvel::signed_rules {

proto::ControlError storage_refusal(const store::StoreError& error) {
  static const Logger log = log_for("quorvel_control::trust");
  log.error("registry error: {}", error.display());
  return {proto::ControlErrorCode::Internal, "control plane storage error"};
}

proto::ControlError store_answer(const store::StoreError& error) {
  using Kind = store::StoreError::Kind;
  switch (error.kind()) {
    case Kind::InvalidKey: return {proto::ControlErrorCode::InvalidKey, error.display()};
    case Kind::NotFound: return {proto::ControlErrorCode::NotFound, error.display()};
    case Kind::Invalid: return {proto::ControlErrorCode::Invalid, error.display()};
    default: return storage_refusal(error);
  }
}

}  // namespace quorvel::signed_rules
