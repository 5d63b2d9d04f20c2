/*
 * Turns the text of an ID token into the identity that the store works with. The middle part of
 * the token is decoded, parsed as strict JSON into a plain record of claims, and then judged
 * against the network's sign-in settings. Reading settles only the shape of the claims; whether
 * they are acceptable is decided in check_id_token. The checks on issuer, audience, nonce, expiry
 * and tenant come before the address is chosen, so an identity is built only from a token that
 * passed them.
 */
#include "control/signin/id_token.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "control/signin/base64url.hpp"
#include "control/signin/email_address.hpp"

namespace quorvel::signin {

namespace {

using json::Json;

// The claims as the provider sent them. An empty optional means the claim was absent or null,
// which for email_verified and xms_edov differs from an explicit false.
struct Claims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  bool aud_is_list = false;
  std::uint64_t exp = 0;
  std::optional<std::string> azp, email, tid, preferred_username, upn, name, nonce;
  std::optional<bool> email_verified, xms_edov;
};

// A truth value, or a text that reads "true" in any case (any other text is false).
Result<std::optional<bool>> verified_member(const json::Object& o, std::string_view name) {
  const Json* v = o.find(name);
  if (!v || v->is_null()) return std::optional<bool>();
  if (v->is_boolean()) return std::optional<bool>(v->get<bool>());
  // Some providers send this claim as text instead of a JSON truth value.
  if (v->is_string()) {
    std::string t = v->get<std::string>();
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::optional<bool>(t == "true");
  }
  return fail("data did not match any variant of untagged enum Verified", ErrorKind::invalid_data);
}

// Here iss, sub, aud and exp are required; a missing one fails the whole reading.
Result<Claims> claims_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct Claims"));
  Claims c;
  c.iss = QV_TRY(o.text("iss"));
  c.sub = QV_TRY(o.text("sub"));
  const Json* aud = QV_TRY(o.require("aud"));
  // The audience may be one text or a list of texts; both end up in one vector, so the later check
  // needs no cases. An empty list is read without error and then fails that check.
  if (aud->is_string()) {
    c.aud.push_back(aud->get<std::string>());
  } else if (aud->is_array() && std::all_of(aud->begin(), aud->end(), [](const Json& v) { return v.is_string(); })) {
    c.aud_is_list = true;
    for (const auto& v : *aud) c.aud.push_back(v.get<std::string>());
  } else {
    return fail("data did not match any variant of untagged enum Audience", ErrorKind::invalid_data);
  }
  c.azp = QV_TRY(o.optional_text("azp"));
  c.exp = QV_TRY(o.unsigned_int("exp", UINT64_MAX));
  c.email = QV_TRY(o.optional_text("email"));
  c.email_verified = QV_TRY(verified_member(o, "email_verified"));
  c.xms_edov = QV_TRY(verified_member(o, "xms_edov"));
  c.tid = QV_TRY(o.optional_text("tid"));
  c.preferred_username = QV_TRY(o.optional_text("preferred_username"));
  c.upn = QV_TRY(o.optional_text("upn"));
  c.name = QV_TRY(o.optional_text("name"));
  c.nonce = QV_TRY(o.optional_text("nonce"));
  return c;
}

// Read strictly: a member given twice or anything but blanks after the
// object is refused, and the error says where reading stopped.
Result<Claims> read_claims(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Json value = QV_TRY(json::parse(text));
  auto claims = claims_from(value);
  if (!claims) return fail(json::at_end(std::move(claims).error(), text));
  return claims;
}

// Applied to both issuers before comparing, so a trailing slash on one side makes no difference.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

Result<store::TokenIdentity> check_id_token(std::string_view token, std::string_view expected_issuer,
                                            const store::SsoRecord& record, std::uint64_t now_secs,
                                            const std::optional<std::string>& nonce) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail("the ID token is not a JWT");
  std::string_view payload = token.substr(dot + 1);
  // The payload lies between the first and second dot: "a.b.c" gives "b". Padding is then removed,
  // since base64url in a JWT is normally written without it.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return fail(std::move(bytes).error().context("decoding the ID token"));
  auto claims = read_claims(*bytes);
  if (!claims) return fail(std::move(claims).error().context("reading the ID token's claims"));
  const Claims& c = *claims;

  if (strip_slashes(c.iss) != strip_slashes(expected_issuer))
    return fail(fmt::format("the ID token is from {}, not {}", c.iss, expected_issuer));
  // Our client ID must be among the audiences. When azp is present it must name us too, because a
  // token with several audiences may have been issued to another of them.
  if (std::find(c.aud.begin(), c.aud.end(), record.client_id) == c.aud.end() ||
      (c.azp && *c.azp != record.client_id))
    return fail("the ID token was issued to another application");
  // With a nonce given, a token without the claim is refused just like one with a different value.
  if (nonce && (!c.nonce || *c.nonce != *nonce)) return fail("the ID token is not for this sign-in");
  // Adding the leeway must not wrap around, so a huge expiry is held at the maximum. With exp 1000
  // the limit is 1060: at 1060 the token still passes, at 1061 it has expired.
  const std::uint64_t until = c.exp > UINT64_MAX - id_token_leeway_secs ? UINT64_MAX : c.exp + id_token_leeway_secs;
  if (until < now_secs) return fail("the ID token has expired");
  if (c.sub.empty() || c.sub.size() > 255) return fail("the ID token does not say which account it is for");
  // An empty list means no tenant restriction. Otherwise tid must be present and match one entry,
  // ignoring case.
  if (!record.allowed_tenants.empty()) {
    if (!c.tid) return fail("the ID token has no tenant ID (tid), which this network requires");
    bool ok = false;
    for (const auto& t : record.allowed_tenants) ok = ok || same_ascii_case(t, *c.tid);
    if (!ok) return fail(fmt::format("the ID token is from tenant {}, which is not allowed for this network", *c.tid));
  }
  // When both claims are present email_verified decides: false there with a true xms_edov is
  // refused.
  const std::optional<bool> verified = c.email_verified ? c.email_verified : c.xms_edov;
  if (verified && !*verified) return fail("the identity provider has not verified this person's email address");
  // Without either claim, a tenant restriction or the explicit setting is enough to go on. An
  // explicit false was refused above whatever the settings say.
  if (!verified && record.allowed_tenants.empty() && !record.allow_unverified_email)
    return fail(
        "the identity provider did not confirm that this person's email address is verified (for Microsoft Entra "
        "ID, configure --allowed-tenant, enable the xms_edov claim, or pass --allow-unverified-email)");
  std::optional<std::string> address = c.email;
  if (!address && record.accept_username) {
    // The fallback looks at one name: if preferred_username is present but has no "@", upn is not
    // tried.
    const auto& username = c.preferred_username ? c.preferred_username : c.upn;
    if (username && username->find('@') != std::string::npos) address = username;
  }
  if (!address)
    return fail("the ID token has no email address (allow the email scope or add the email claim at the provider)");
  auto email = check_sign_in_email(*address);
  if (!email) return fail(std::move(email).error());
  store::TokenIdentity id;
  // The expected spelling of the issuer is kept, not the token's, so a trailing slash cannot split
  // one account into two.
  id.issuer = std::string(expected_issuer);
  id.subject = c.sub;
  id.email = std::move(*email);
  id.name = c.name.value_or("");
  // False here can also mean that the provider said nothing and the settings let that pass.
  id.email_verified = verified.value_or(false);
  return id;
}

}  // namespace quorvel::signin
