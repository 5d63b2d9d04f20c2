/*
 * Binds the two conversions that the QV_STORE macros name to the control server's own handling of
 * store errors.
 */
#include "control/signed/refusal.hpp"

#include "control/server/caller.hpp"

namespace quorvel::signed_rules {

proto::ControlError storage_refusal(const store::StoreError& error) { return server::storage_error(error); }

proto::ControlError store_answer(const store::StoreError& error) { return server::answer_from_store_error(error); }

}  // namespace quorvel::signed_rules
