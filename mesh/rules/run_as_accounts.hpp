#pragma once
// The Windows accounts that commands may run as, as people write them and in
// their usual form: DOMAIN\name (the domain in upper case), .\name for a user
// of the machine itself, name@domain (the domain in lower case), and the two
// built-in service accounts NT AUTHORITY\LOCAL SERVICE and
// NT AUTHORITY\NETWORK SERVICE. A name that ends in "$" is a managed service
// account; Windows keeps its password, as it does for the built-in ones.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/control_request.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_run_as_account_bytes = 256;

// The account in its usual form, or why the text names none.
Result<std::string> check_run_as_account_name(std::string_view text);

// Whether an account of a policy is written as check_run_as_account_name
// writes it and, with a password, is one whose password the machine keeps.
Result<void> check_run_as_account_entry(bool with_password, std::string_view account);

// Whether the machine keeps a password for the logon.
bool has_password(const proto::AccountLogon& logon);
// The Windows account the logon signs in as.
const std::string& logon_account(const proto::AccountLogon& logon);

// A built-in service account or a managed service account.
bool windows_keeps_password(std::string_view account);

}  // namespace quorvel::mesh::rules
