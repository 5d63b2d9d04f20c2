/*
 * Keeps a network's sign-in settings as one row of the sso table and decides which user a token's
 * identity stands for. A record is tidied and checked before it is written, and its lists are
 * joined with blanks on the way in and split again on the way out. Setting and clearing pair the
 * change with its audit record in one transaction. Finding a person goes from the provider account
 * to the address and then to the allowed domains; a refusal there is an ordinary outcome with a
 * text, while a StoreError means the store failed.
 */
#include "control/store/sso.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "base/text.hpp"
#include "control/store/audit.hpp"
#include "control/store/detail.hpp"
#include "control/store/people.hpp"

namespace quorvel::store {

namespace {

// The final "/" matters: the prefix then matches this whole host name only, and what follows it
// begins with the tenant.
constexpr std::string_view entra_host = "https://login.microsoftonline.com/";

// Takes apart what join() stored. Empty parts are dropped: "a.com  b.com" yields "a.com", skips
// the empty part between the two blanks, then yields "b.com". Empty text gives an empty list.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto j = text.find(' ', i);
    const auto part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!part.empty()) out.emplace_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// With " " as the separator the result can be split again only because check_record admits no
// blank inside a domain or tenant.
std::string join(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += between;
    out += item;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string strip_issuer(std::string_view issuer) {
  std::string_view t = trim(issuer);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// The cast is needed because isalnum is undefined for a negative char, which a byte above 127 may
// be.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// A domain as people write it: labels of letters, digits and dashes joined by dots.
bool valid_domain(std::string_view d) {
  // At least one dot is required, so "localhost" is refused.
  if (d.empty() || d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  // No dot at either end and no two in a row, so each label has at least one character.
  if (d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return false;
  for (char c : d)
    if (!is_name_char(c)) return false;
  return true;
}

bool valid_tenant(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t)
    if (!is_name_char(c)) return false;
  return true;
}

// Reports the first fault it meets and changes nothing; it expects the issuer already stripped.
StoreResult<void> check_record(const SsoRecord& r) {
  if (!(r.issuer.starts_with("https://") || (r.allow_http && r.issuer.starts_with("http://"))))
    return refuse(StoreError::invalid("the issuer must be an https:// URL"));
  // Looks at the first path segment, in lower case: for ".../Common/v2.0" the rest is
  // "Common/v2.0" and the segment "common", which is refused. Without a further "/" the whole rest
  // is the segment.
  if (r.issuer.starts_with(entra_host)) {
    std::string_view rest = std::string_view(r.issuer).substr(entra_host.size());
    const std::string first = lower(rest.substr(0, rest.find('/')));
    if (first == "common" || first == "consumers" || first == "organizations")
      return refuse(StoreError::invalid(
          fmt::format("{} is shared by every Microsoft Entra tenant: use your tenant's ID, {}<tenant ID>/v2.0",
                      r.issuer, entra_host)));
  }
  if (trim(r.client_id).empty()) return refuse(StoreError::invalid("a client ID is required"));
  for (const auto& d : r.domains)
    if (!valid_domain(d)) return refuse(StoreError::invalid(fmt::format("invalid domain {}", d)));
  if (r.domain_hint && r.domain_hint->find('.') == std::string::npos)
    return refuse(StoreError::invalid(fmt::format("invalid domain hint {}", *r.domain_hint)));
  for (const auto& t : r.allowed_tenants)
    if (!valid_tenant(t)) return refuse(StoreError::invalid(fmt::format("invalid tenant ID {}", t)));
  return {};
}

}  // namespace

StoreResult<std::optional<SsoRecord>> store_sso(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT issuer, client_id, client_secret, domains, allow_http, accept_username, allow_unverified_email, "
      "allowed_tenants, redirect_port, domain_hint FROM sso WHERE network = ?1"));
  stmt.bind(1, network);
  // The column numbers follow the order of the SELECT list, from 0; a change to one needs the same
  // change to the other.
  return detail::read_one(stmt, [](const sql::Statement& s) {
    SsoRecord r;
    r.issuer = s.text(0);
    r.client_id = s.text(1);
    r.client_secret = s.opt_text(2);
    r.domains = split_blanks(s.text(3));
    r.allow_http = s.boolean(4);
    r.accept_username = s.boolean(5);
    r.allow_unverified_email = s.boolean(6);
    r.allowed_tenants = split_blanks(s.text(7));
    // The narrowing loses nothing for rows written by store_set_sso, which widens a 16-bit port.
    r.redirect_port = static_cast<std::uint16_t>(s.int64(8));
    r.domain_hint = s.opt_text(9);
    return r;
  });
}

// Only the presence of a row counts, so the query stops at the first match and reads no column.
StoreResult<bool> store_any_sso_allows_http(LockedStore& store) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT 1 FROM sso WHERE allow_http != 0 LIMIT 1"));
  auto row = detail::read_one(stmt, [](const sql::Statement&) { return true; });
  if (!row) return unexpected<StoreError>(std::move(row).error());
  return row->has_value();
}

StoreResult<void> store_set_sso(LockedStore& store, std::string_view network, const SsoRecord& record,
                                const std::optional<proto::EndpointId>& acting, std::uint64_t now_ms,
                                const crypto::SecretKey* key) {
  // Works on a copy, tidied before the check, so that the text checked is the text stored.
  SsoRecord r = record;
  r.issuer = strip_issuer(r.issuer);
  r.client_id = std::string(trim(r.client_id));
  QV_STORE_TRY(check_record(r));
  sql::Database& db = store.db();
  // A failure further down returns early and the transaction rolls back, so the settings never
  // change without their audit record.
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // Writes the whole record: one without a client_secret stores NULL and does not keep an earlier
  // secret.
  QV_DB_TRY(db.execute(
      "INSERT OR REPLACE INTO sso (network, issuer, client_id, client_secret, domains, allow_http, accept_username, "
      "allow_unverified_email, allowed_tenants, redirect_port, domain_hint) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      network, r.issuer, r.client_id, r.client_secret, join(r.domains, " "), r.allow_http, r.accept_username,
      r.allow_unverified_email, join(r.allowed_tenants, " "), static_cast<std::int64_t>(r.redirect_port),
      r.domain_hint));
  // The domains a.com and b.com read "@a.com, @b.com" in the audit text.
  const std::string who = r.domains.empty() ? std::string("invited people only") : "@" + join(r.domains, ", @");
  const std::string text = fmt::format(
      "set up sign-in with {} (client {}; {}{}{}){}", r.issuer, r.client_id, who,
      r.accept_username ? ", identified by username when there is no email" : "",
      r.redirect_port != 0 ? fmt::format(", browser back on port {}", r.redirect_port) : std::string(),
      acting ? "" : " with quorvel-control");
  QV_STORE_TRY(store_record_control_audit(store, network, acting, text, now_ms, key));
  QV_DB_TRY(tx.commit());
  return {};
}

StoreResult<void> store_clear_sso(LockedStore& store, std::string_view network,
                                  const std::optional<proto::EndpointId>& acting, std::uint64_t now_ms,
                                  const crypto::SecretKey* key) {
  sql::Database& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // Deleting no row is not an error: the audit record is written all the same.
  QV_DB_TRY(db.execute("DELETE FROM sso WHERE network = ?1", network));
  QV_STORE_TRY(store_record_control_audit(store, network, acting,
                                          acting ? "turned sign-in off" : "turned sign-in off with quorvel-control",
                                          now_ms, key));
  QV_DB_TRY(tx.commit());
  return {};
}

StoreResult<SubjectOutcome> store_user_by_subject(LockedStore& store, std::string_view network,
                                                  const TokenIdentity& identity,
                                                  const std::vector<std::string>& allowed_domains,
                                                  std::uint64_t now_ms) {
  sql::Database& db = store.db();
  {
    // The account decides before the address does: a known issuer and subject return the stored
    // email, even when the token now carries another one.
    auto stmt = QV_DB_TRY(db.prepare("SELECT email FROM users WHERE network = ?1 AND issuer = ?2 AND subject = ?3"));
    stmt.bind_all(network, identity.issuer, identity.subject);
    auto found = QV_STORE_TRY(detail::read_one(stmt, [](const sql::Statement& s) { return s.text(0); }));
    if (found) return SubjectOutcome(SubjectUser{*found, false});
  }
  const std::string address = normal_email(identity.email);
  // Ties the account to the row with this address. An UPDATE that matches no row succeeds
  // silently, so the row must exist first.
  auto bind = [&]() -> StoreResult<void> {
    QV_DB_TRY(db.execute("UPDATE users SET issuer = ?2, subject = ?3 WHERE network = ?1 AND email = ?4", network,
                         identity.issuer, identity.subject, address));
    return {};
  };
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT issuer FROM users WHERE network = ?1 AND email = ?2"));
    stmt.bind_all(network, address);
    auto found = QV_STORE_TRY(detail::read_one(stmt, [](const sql::Statement& s) { return s.opt_text(0); }));
    // Two levels of optional: the outer one is empty when no user has the address, the inner one
    // when the user has no provider account yet.
    if (found) {
      // The lookup by account found nothing, so the same issuer here means another subject. A user
      // with no issuer, or one from a different provider, goes on to be bound.
      if (*found && **found == identity.issuer)
        return SubjectOutcome(fmt::format(
            "{} signed in with a different account before; an admin has to remove and invite them again", address));
      // Whoever controls an account at a provider that does not check
      // addresses could otherwise take over an invited person.
      if (!identity.email_verified)
        return SubjectOutcome(
            fmt::format("{} is invited, but the identity provider has not verified that address", address));
      QV_STORE_TRY(bind());
      return SubjectOutcome(SubjectUser{address, false});
    }
  }
  // Takes what follows the last "@"; an address without one has an empty domain.
  const auto at = address.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  bool allowed = false;
  for (const auto& d : allowed_domains) allowed = allowed || d == domain;
  if (!allowed) return SubjectOutcome(fmt::format("{} is not invited", address));
  {
    // Either match is enough, so a blocked account stays out under a new address, and a blocked
    // address under a new account. Users who still have a row were answered above and do not reach
    // this.
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT 1 FROM blocked WHERE network = ?1 AND (email = ?2 OR (issuer = ?3 AND subject = ?4))"));
    stmt.bind_all(network, address, identity.issuer, identity.subject);
    if (QV_DB_TRY(stmt.step())) return SubjectOutcome(fmt::format("{} was removed by an admin", address));
  }
  // The insert and the binding commit together, so a failed binding leaves no new user without an
  // account.
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  QV_DB_TRY(db.execute("INSERT INTO users (network, email, name, role, created_ms) VALUES (?1, ?2, ?3, 'member', ?4)",
                       network, address, clean_text(identity.name, 128), now_ms));
  QV_STORE_TRY(bind());
  QV_DB_TRY(tx.commit());
  return SubjectOutcome(SubjectUser{address, true});
}

}  // namespace quorvel::store
