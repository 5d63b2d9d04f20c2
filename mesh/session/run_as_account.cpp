/*
 * Turns what a person typed into one spelling of an account name, or into a text saying why it
 * names none. The check of a stored entry runs the same conversion and accepts the entry when it
 * comes back unchanged, so the two cannot disagree about the form. Nothing is kept between calls.
 */
#include "mesh/session/run_as_account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"

namespace quorvel::mesh {

namespace {

// Counted in bytes after trimming, so a letter that takes several bytes counts several times.
constexpr std::size_t max_account_bytes = 256;
constexpr std::array<std::string_view, 2> built_in = {"NT AUTHORITY\\LOCAL SERVICE", "NT AUTHORITY\\NETWORK SERVICE"};

bool same_letters(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  // toupper needs the unsigned cast: a negative char is undefined there.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Characters that Windows account and domain names cannot hold.
bool impossible(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and fall under
    // the control character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("/[]:;|=,+*?<>\"").find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<std::string> check_run_as_account_name(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return fail("name an account, such as CORP\\name, .\\name or name@corp.example");
  if (t.size() > max_account_bytes || impossible(t))
    return fail(fmt::format("{} cannot be the name of a Windows account", t));
  // Must come before the DOMAIN\name branch, which would return "nt authority\local service" as
  // typed.
  for (std::string_view account : built_in)
    if (same_letters(t, account)) return std::string(account);
  const auto slash = t.find('\\');
  // Text without a backslash is all user name, so SYSTEM, .\system and NT AUTHORITY\SYSTEM are all
  // caught by the next test.
  const std::string_view user = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (same_letters(user, "SYSTEM")) return fail("SYSTEM is what commands run as without an account: clear the setting instead");
  if (slash != std::string_view::npos) {
    if (slash == 0 || user.empty() || user.find('\\') != std::string_view::npos)
      return fail(fmt::format("{} is not DOMAIN\\name", t));
    return std::string(t);
  }
  if (const auto at = t.find('@'); at != std::string_view::npos) {
    if (at == 0 || at + 1 == t.size() || t.find('@', at + 1) != std::string_view::npos)
      return fail(fmt::format("{} is not name@domain", t));
    return std::string(t);
  }
  return fail(fmt::format("write .\\{} for a user of the machine itself, or DOMAIN\\{}", t, t));
}

std::optional<std::string> check_run_as_account_entry(bool with_password, std::string_view account) {
  auto usual = check_run_as_account_name(account);
  if (!usual) return usual.error().text();
  if (*usual != account) return fmt::format("the account {} is not written in the usual form", account);
  // An exact comparison is enough, since the name check already gave built-in accounts the
  // spelling of this table.
  const bool built = std::find(built_in.begin(), built_in.end(), *usual) != built_in.end();
  if (with_password && (built || usual->ends_with('$'))) return fmt::format("{} needs no password: Windows has it", account);
  return std::nullopt;
}

}  // namespace quorvel::mesh
