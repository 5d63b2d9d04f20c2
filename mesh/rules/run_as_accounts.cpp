/*
 * Turns the ways people write a Windows account into one usual form, and checks that stored
 * entries are already in that form. check_run_as_account_name does the parsing;
 * check_run_as_account_entry runs it again and demands an unchanged result, so its output must be
 * a form it accepts as it is. The password rule compares exact spellings and relies on that form.
 */
#include "mesh/rules/run_as_accounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

// These two spellings are what the parser returns and what windows_keeps_password compares
// against, so both sides must use the same constants.
constexpr std::string_view local_service = "NT AUTHORITY\\LOCAL SERVICE";
constexpr std::string_view network_service = "NT AUTHORITY\\NETWORK SERVICE";
// Longer names are refused by Windows' own account tools.
constexpr std::size_t max_user_bytes = 104;
// NetBIOS domain names.
constexpr std::size_t max_domain_bytes = 15;
constexpr std::size_t max_upn_domain_bytes = 253;

// Only ASCII letters change; the bytes of other characters stay as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Characters that Windows refuses in user and domain names.
bool refused_char(char c) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and be
  // refused as control characters. With it, UTF-8 names pass.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f || std::string_view("\"/\\[]:;|=,+*?<>@").find(c) != std::string_view::npos;
}

bool is_user_name(std::string_view name) {
  if (name.empty() || name.size() > max_user_bytes) return false;
  if (std::any_of(name.begin(), name.end(), refused_char)) return false;
  // Only dots and blanks name nothing.
  return name.find_first_not_of(". ") != std::string_view::npos;
}

bool is_domain_name(std::string_view domain) {
  // A lone dot means the machine itself; is_user_name would refuse it.
  if (domain == ".") return true;
  // Blanks are allowed in user names but not here, so an "NT AUTHORITY" name passes only if it was
  // recognised before the split.
  return domain.size() <= max_domain_bytes && is_user_name(domain) && domain.find(' ') == std::string_view::npos;
}

// Expects lower case, since capitals are refused. At least one dot is needed, so "corp" fails and
// "corp.example.com" passes as three labels; a dot at the end fails because it leaves an empty
// label.
bool is_dns_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > max_upn_domain_bytes || domain.find('.') == std::string_view::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<std::string> check_run_as_account_name(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.empty()) return fail("name an account, such as CORP\\name, .\\name or name@corp.example.com");
  if (t.size() > max_run_as_account_bytes) return fail(fmt::format("{} cannot be the name of a Windows account", t));
  const std::string upper = ascii_upper(t);
  constexpr std::array system_names{"SYSTEM", "LOCALSYSTEM", "NT AUTHORITY\\SYSTEM", ".\\SYSTEM"};
  // Has to come before the split at the backslash, where ".\SYSTEM" would pass as an ordinary
  // local user.
  if (std::find(system_names.begin(), system_names.end(), upper) != system_names.end())
    return fail("SYSTEM is what commands run as without an account: clear the setting instead");
  if (upper == local_service || upper == "LOCAL SERVICE" || upper == "NT AUTHORITY\\LOCALSERVICE")
    return std::string(local_service);
  if (upper == network_service || upper == "NETWORK SERVICE" || upper == "NT AUTHORITY\\NETWORKSERVICE")
    return std::string(network_service);

  if (const std::size_t slash = t.find('\\'); slash != std::string_view::npos) {
    const std::string_view domain = t.substr(0, slash);
    const std::string_view user = t.substr(slash + 1);
    // The split is at the first backslash, so a second one would land in the user part and is
    // refused here.
    if (domain.empty() || user.empty() || user.find('\\') != std::string_view::npos ||
        user.find('@') != std::string_view::npos || !is_domain_name(domain))
      return fail(fmt::format("{} is not DOMAIN\\name", t));
    if (!is_user_name(user)) return fail(fmt::format("{} cannot be the name of a Windows account", user));
    return fmt::format("{}\\{}", domain == "." ? std::string(".") : ascii_upper(domain), user);
  }
  if (const std::size_t at = t.find('@'); at != std::string_view::npos) {
    const std::string_view user = t.substr(0, at);
    const std::string domain = ascii_lower(t.substr(at + 1));
    if (user.empty() || !is_dns_domain(domain)) return fail(fmt::format("{} is not name@domain", t));
    if (!is_user_name(user)) return fail(fmt::format("{} cannot be the name of a Windows account", user));
    return fmt::format("{}@{}", user, domain);
  }
  // A bare name is refused either way, but the advice to add a prefix is given only for a name
  // that could work with one.
  if (!is_user_name(t)) return fail(fmt::format("{} cannot be the name of a Windows account", t));
  return fail(fmt::format("write .\\{} for a user of the machine itself, or DOMAIN\\{}", t, t));
}

bool windows_keeps_password(std::string_view account) {
  // Besides the two service accounts, names ending in "$" count, as those of managed service
  // accounts and computer accounts do.
  return account == local_service || account == network_service || (!account.empty() && account.back() == '$');
}

Result<void> check_run_as_account_entry(bool with_password, std::string_view account) {
  const std::string usual = QV_TRY(check_run_as_account_name(account));
  // Stored accounts must be exact: "corp\svc" is refused because the usual form is "CORP\svc".
  // Without this, one account could be stored under several spellings.
  if (usual != account) return fail(fmt::format("the account {} is not written in the usual form", account));
  if (with_password && windows_keeps_password(account))
    return fail(fmt::format("{} needs no password: Windows has it", account));
  return {};
}

bool has_password(const proto::AccountLogon& logon) {
  return std::holds_alternative<proto::account_logon::WithPassword>(logon);
}

const std::string& logon_account(const proto::AccountLogon& logon) {
  // The return type is spelled out so that the lambda gives a reference and not a copy, which
  // would be gone on return. The reference is good only as long as `logon` lives.
  return std::visit([](const auto& l) -> const std::string& { return l.account; }, logon);
}

}  // namespace quorvel::mesh::rules
