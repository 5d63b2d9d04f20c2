#pragma once
// What the store's own files share: the propagation macros for store
// results and the conversions between rows and records. Not for callers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/store/sqlite.hpp"
#include "control/store/store_error.hpp"
#include "proto/member.hpp"

// In a function returning StoreResult: passes a failed StoreResult on;
// evaluates to the value.
#define QV_STORE_TRY(...)                                                                            \
  ({                                                                                                 \
    auto&& QV_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                   \
    if (!QV_TRY_NAME_(__LINE__))                                                                     \
      return ::quorvel::unexpected<::quorvel::store::StoreError>(                                    \
          std::move(QV_TRY_NAME_(__LINE__)).error());                                                \
    ::quorvel::detail::take_value(std::move(QV_TRY_NAME_(__LINE__)));                               \
  })

// In a function returning StoreResult: a failed Result (a database call)
// becomes the store's database error.
#define QV_DB_TRY(...)                                                                               \
  ({                                                                                                 \
    auto&& QV_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                   \
    if (!QV_TRY_NAME_(__LINE__))                                                                     \
      return ::quorvel::unexpected<::quorvel::store::StoreError>(                                    \
          ::quorvel::store::StoreError::db(QV_TRY_NAME_(__LINE__).error()));                         \
    ::quorvel::detail::take_value(std::move(QV_TRY_NAME_(__LINE__)));                               \
  })

namespace quorvel::store::detail {

inline constexpr std::string_view signed_rules_refusal =
    "the rules of this network are signed by its admins' devices, so the control plane cannot change them; "
    "use the current version of the app on an admin's device";

inline std::string_view role_column(proto::Role role) { return role == proto::Role::Admin ? "admin" : "member"; }
inline proto::Role role_from_column(std::string_view text) {
  return text == "admin" ? proto::Role::Admin : proto::Role::Member;
}
inline std::string_view kind_column(proto::DeviceKind kind) {
  return kind == proto::DeviceKind::Agent ? "agent" : "client";
}
inline proto::DeviceKind kind_from_column(std::string_view text) {
  return text == "agent" ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
}

// The refusal of every operation that the signed rules own, when the
// network has them; nothing otherwise.
StoreResult<void> refuse_while_signed(sql::Database& db, std::string_view network);

// Makes the connection's floors of free host numbers and the triggers that
// lower them whenever a device row goes, by whatever path; store_open calls it.
StoreResult<void> keep_host_floors(sql::Database& db);

// Reads one value of a one-row query; none when there is no row.
template <class F>
auto read_one(sql::Statement& stmt, F&& read) -> StoreResult<std::optional<decltype(read(stmt))>> {
  auto row = stmt.step();
  if (!row) return unexpected<StoreError>(StoreError::db(row.error()));
  if (!*row) return std::optional<decltype(read(stmt))>();
  return std::optional<decltype(read(stmt))>(read(stmt));
}

}  // namespace quorvel::store::detail
