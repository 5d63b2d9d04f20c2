#pragma once
// The Windows account that commands of a machine may run as, as a person
// writes it: DOMAIN\name, .\name for a user of the machine itself,
// name@domain, or one of the two built-in service accounts. Only its form
// is checked here; whether the account exists is the machine's business.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::mesh {

// The account in its usual form (trimmed, built-in accounts in their own
// spelling), or why it cannot name one.
Result<std::string> check_run_as_account_name(std::string_view text);

// Nothing when `account` is an account name already in its usual form that
// may carry a password when `with_password`; else the reason.
std::optional<std::string> check_run_as_account_entry(bool with_password, std::string_view account);

}  // namespace quorvel::mesh
