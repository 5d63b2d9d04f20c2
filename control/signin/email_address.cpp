/*
 * Passes the address through the general check, then counts "@" in the normalised text and refuses
 * more than one.
 */
#include "control/signin/email_address.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh/rules/selectors.hpp"

namespace quorvel::signin {

Result<std::string> check_sign_in_email(std::string_view text) {
  auto e = mesh::rules::check_email(text);
  if (!e) return e;
  if (std::count(e->begin(), e->end(), '@') > 1) return fail(fmt::format("invalid email address {}", *e));
  return e;
}

}  // namespace quorvel::signin
