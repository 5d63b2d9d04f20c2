#pragma once
// How the signed-rules service turns failures into refusals: every handler
// gives its answer or a ControlError, and a store failure is logged and
// answered with Internal "control plane storage error".

#include <string>

#include "base/expected.hpp"
#include "control/store/store_error.hpp"
#include "proto/control_answer.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::signed_rules {

template <class T>
using Refusable = quorvel::expected<T, proto::ControlError>;

using Reply = Refusable<proto::TrustAnswer>;

inline quorvel::unexpected<proto::ControlError> refused(proto::ControlErrorCode code, std::string message) {
  return quorvel::unexpected<proto::ControlError>(proto::ControlError{code, std::move(message)});
}

// Logs the failure ("registry error: {}") and gives the storage refusal.
proto::ControlError storage_refusal(const store::StoreError& error);
// The store's own refusals keep their code and text; the rest is storage_refusal.
proto::ControlError store_answer(const store::StoreError& error);

}  // namespace quorvel::signed_rules

// In a function returning Refusable<...>: a failed store result becomes the
// storage refusal (QV_STORE_REFUSE) or keeps the store's own refusal
// (QV_STORE_ANSWER); evaluates to the value.
#define QV_STORE_REFUSE_WITH_(convert, ...)                                                          \
  ({                                                                                                 \
    auto&& QV_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                   \
    if (!QV_TRY_NAME_(__LINE__))                                                                     \
      return ::quorvel::unexpected<::quorvel::proto::ControlError>(                                  \
          ::quorvel::signed_rules::convert(QV_TRY_NAME_(__LINE__).error()));                         \
    ::quorvel::detail::take_value(std::move(QV_TRY_NAME_(__LINE__)));                               \
  })
#define QV_STORE_REFUSE(...) QV_STORE_REFUSE_WITH_(storage_refusal, __VA_ARGS__)
#define QV_STORE_ANSWER(...) QV_STORE_REFUSE_WITH_(store_answer, __VA_ARGS__)
// In a function returning Refusable<...>: passes a refusal on; evaluates to the value.
#define QV_REFUSAL_TRY(...)                                                                          \
  ({                                                                                                 \
    auto&& QV_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                   \
    if (!QV_TRY_NAME_(__LINE__))                                                                     \
      return ::quorvel::unexpected<::quorvel::proto::ControlError>(                                  \
          std::move(QV_TRY_NAME_(__LINE__)).error());                                                \
    ::quorvel::detail::take_value(std::move(QV_TRY_NAME_(__LINE__)));                               \
  })
