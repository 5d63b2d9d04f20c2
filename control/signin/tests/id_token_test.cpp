// The claims of an ID token, checked in their order: each case names the
// claims and the first refusal they meet, or the address they give.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/signin/base64url.hpp"
#include "control/signin/id_token.hpp"

namespace quorvel::signin {
namespace {

using Json = nlohmann::json;

// Wraps JSON claims in a token and runs it through check_id_token with a fixed clock, so that
// expiry can be tested to the second. outcome folds both results into one string, the address or
// the refusal text, which the tests compare. The table edits the claims of base() and the settings
// of record() case by case, the strict-reading test writes the payload by hand, and the last test
// covers the token's shape, the nonce and the returned fields.
constexpr std::uint64_t now_secs = 1'700'000'000;
constexpr std::string_view issuer = "https://id.example.com";

std::string payload_of(const Json& claims) {
  const std::string text = claims.dump();
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string token(const Json& claims) { return "eyJhbGciOiJSUzI1NiJ9." + payload_of(claims) + ".c2ln"; }

// These claims pass with record() as they stand, so a case passes or fails by its own change
// alone. exp equals the clock, and the capitals in the address show that it comes back in lower
// case.
Json base() {
  return {{"iss", issuer}, {"sub", "a-1"}, {"aud", "quorvel"}, {"exp", now_secs}, {"email", "Ann@Example.com"},
          {"email_verified", true}};
}

store::SsoRecord record() {
  store::SsoRecord r;
  r.issuer = std::string(issuer);
  r.client_id = "quorvel";
  return r;
}

std::string outcome(std::string_view tok, const store::SsoRecord& r, std::optional<std::string> nonce = {}) {
  auto id = check_id_token(tok, issuer, r, now_secs, nonce);
  return id ? id->email : id.error().text();
}

TEST(IdToken, ClaimsTable) {
  struct Case {
    const char* what;
    std::function<void(Json&, store::SsoRecord&)> change;
    std::string expect;
  };
  // Around the expiry limit, now_secs - 59 is 1699999941 and still passes, while now_secs - 61 is
  // 1699999939 and has expired, so about a minute of leeway is given. UINT64_MAX must pass too:
  // adding 60 to it in 64 bits would wrap to 59 and look long expired.
  const std::vector<Case> cases = {
      {"good", [](Json&, store::SsoRecord&) {}, "ann@example.com"},
      {"issuer slash", [](Json& j, store::SsoRecord&) { j["iss"] = "https://id.example.com/"; }, "ann@example.com"},
      {"other issuer", [](Json& j, store::SsoRecord&) { j["iss"] = "https://evil.example"; },
       "the ID token is from https://evil.example, not https://id.example.com"},
      {"aud list",
       [](Json& j, store::SsoRecord&) {
         // With plain strings as elements, nlohmann builds an array from this list, not an object;
         // one matching entry is enough, and no azp is needed.
         j["aud"] = {"x", "quorvel"};
       },
       "ann@example.com"},
      {"aud other", [](Json& j, store::SsoRecord&) { j["aud"] = "x"; },
       "the ID token was issued to another application"},
      {"aud number", [](Json& j, store::SsoRecord&) { j["aud"] = 5; },
       "reading the ID token's claims: data did not match any variant of untagged enum Audience at line 1 column " +
           std::to_string([] {
             // The reader reports the end of the object rather than the place of aud, so the
             // column is the length of the same claims dumped again; the change made here must
             // match the case's own.
             Json j = base();
             j["aud"] = 5;
             return j.dump().size();
           }())},
      {"azp other", [](Json& j, store::SsoRecord&) { j["azp"] = "x"; },
       "the ID token was issued to another application"},
      {"exp 59 s ago", [](Json& j, store::SsoRecord&) { j["exp"] = now_secs - 59; }, "ann@example.com"},
      {"exp 61 s ago", [](Json& j, store::SsoRecord&) { j["exp"] = now_secs - 61; }, "the ID token has expired"},
      {"exp huge", [](Json& j, store::SsoRecord&) { j["exp"] = UINT64_MAX; }, "ann@example.com"},
      {"sub empty", [](Json& j, store::SsoRecord&) { j["sub"] = ""; },
       "the ID token does not say which account it is for"},
      {"sub 256", [](Json& j, store::SsoRecord&) { j["sub"] = std::string(256, 's'); },
       "the ID token does not say which account it is for"},
      {"tenant missing", [](Json&, store::SsoRecord& r) { r.allowed_tenants = {"T1"}; },
       "the ID token has no tenant ID (tid), which this network requires"},
      {"tenant case, no verified claim",
       [](Json& j, store::SsoRecord& r) {
         // T1 and t1 count as the same tenant, and a match stands in for the missing
         // email_verified.
         r.allowed_tenants = {"T1"};
         j["tid"] = "t1";
         j.erase("email_verified");
       },
       "ann@example.com"},
      {"tenant other",
       [](Json& j, store::SsoRecord& r) {
         r.allowed_tenants = {"T1"};
         j["tid"] = "t2";
       },
       "the ID token is from tenant t2, which is not allowed for this network"},
      {"verified false beats xms_edov",
       [](Json& j, store::SsoRecord&) {
         // An explicit false is final; xms_edov does not override it.
         j["email_verified"] = false;
         j["xms_edov"] = true;
       },
       "the identity provider has not verified this person's email address"},
      {"verified TRUE text", [](Json& j, store::SsoRecord&) { j["email_verified"] = "TRUE"; }, "ann@example.com"},
      {"verified 1 text", [](Json& j, store::SsoRecord&) { j["email_verified"] = "1"; },
       "the identity provider has not verified this person's email address"},
      {"verified unsaid", [](Json& j, store::SsoRecord&) { j.erase("email_verified"); },
       "the identity provider did not confirm that this person's email address is verified (for Microsoft Entra "
       "ID, configure --allowed-tenant, enable the xms_edov claim, or pass --allow-unverified-email)"},
      {"verified unsaid, allowed",
       [](Json& j, store::SsoRecord& r) {
         // The flag covers a claim that is absent; the case above refuses the same claims without
         // it.
         j.erase("email_verified");
         r.allow_unverified_email = true;
       },
       "ann@example.com"},
      {"username accepted",
       [](Json& j, store::SsoRecord& r) {
         j.erase("email");
         j["preferred_username"] = "Bob@Example.com";
         r.accept_username = true;
       },
       "bob@example.com"},
      {"username without at, upn ignored",
       [](Json& j, store::SsoRecord& r) {
         // A username without an at sign is no address, and upn is not tried in its place, even
         // though it holds one.
         j.erase("email");
         j["preferred_username"] = "bob";
         j["upn"] = "bob@example.com";
         r.accept_username = true;
       },
       "the ID token has no email address (allow the email scope or add the email claim at the provider)"},
      {"two at signs", [](Json& j, store::SsoRecord&) { j["email"] = "a@b.com@c.com"; },
       "invalid email address a@b.com@c.com"},
  };
  for (const auto& c : cases) {
    Json j = base();
    store::SsoRecord r = record();
    c.change(j, r);
    EXPECT_EQ(outcome(token(j), r), c.expect) << c.what;
  }
}

// The payload as the provider wrote it, read by the strict rules: a member
// given twice, anything after the object and numbers that are no seconds are
// refused, each saying where reading stopped.
TEST(IdToken, PayloadIsReadStrictly) {
  // head ends in a comma and leaves out sub and exp, which each text below adds. The payload is
  // plain text because a Json object cannot hold sub twice or carry anything after its end.
  const std::string head = R"({"iss":"https://id.example.com","aud":"quorvel","email":"ann@example.com",)"
                           R"("email_verified":true,"iat":1,)";
  const auto raw = [](const std::string& text) {
    return "eyJhbGciOiJSUzI1NiJ9." +
           base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) + ".c2ln";
  };
  const auto at = [](const std::string& text, std::size_t column) {
    return text + " at line 1 column " + std::to_string(column);
  };
  const std::string good = head + R"("sub":"a-1","exp":1700000000})";
  const std::string twice = head + R"("sub":"a-1","sub":"b-2","exp":1700000000})";
  const std::string negative = head + R"("sub":"a-1","exp":-1})";
  const std::string fraction = head + R"("sub":"a-1","exp":1.5})";
  const std::string prefix = "reading the ID token's claims: ";
  EXPECT_EQ(outcome(raw(good), record()), "ann@example.com");
  EXPECT_EQ(outcome(raw(good + " \n"), record()), "ann@example.com");
  // The column is that of the closing brace, not of the second sub.
  EXPECT_EQ(outcome(raw(twice), record()), prefix + at("duplicate field `sub`", twice.size()));
  // Columns count from 1: the space is at good.size() + 1 and the x at good.size() + 2.
  EXPECT_EQ(outcome(raw(good + " x"), record()), prefix + at("trailing characters", good.size() + 2));
  EXPECT_EQ(outcome(raw(negative), record()), prefix + at("invalid value: integer `-1`, expected u64", negative.size()));
  EXPECT_EQ(outcome(raw(fraction), record()),
            prefix + at("invalid type: floating point `1.5`, expected u64", fraction.size()));
}

TEST(IdToken, ShapeAndNonce) {
  const std::string payload = payload_of(base());
  EXPECT_EQ(outcome("no-dots-here", record()), "the ID token is not a JWT");
  // Two parts are enough to be read, and padding after the payload is accepted as well.
  EXPECT_EQ(outcome("h." + payload, record()), "ann@example.com");
  EXPECT_EQ(outcome("h." + payload + "==.sig", record()), "ann@example.com");
  EXPECT_TRUE(outcome("h.***.s", record()).starts_with("decoding the ID token: "));
  EXPECT_TRUE(outcome("h.bm90IGpzb24.s", record()).starts_with("reading the ID token's claims: "));
  Json j = base();
  j["nonce"] = "n-1";
  EXPECT_EQ(outcome(token(j), record(), "n-1"), "ann@example.com");
  EXPECT_EQ(outcome(token(j), record(), "n-2"), "the ID token is not for this sign-in");
  // An expected nonce makes the claim compulsory: a token without one is refused like a token with
  // another.
  EXPECT_EQ(outcome(token(base()), record(), "n-1"), "the ID token is not for this sign-in");
  auto id = check_id_token(token(base()), "https://id.example.com/", record(), now_secs, std::nullopt);
  ASSERT_TRUE(id);
  // The token's iss and the record have no slash at the end, so the issuer handed back is the
  // argument, not the claim.
  EXPECT_EQ(id->issuer, "https://id.example.com/");
  EXPECT_EQ(id->subject, "a-1");
  EXPECT_TRUE(id->email_verified);
}

}  // namespace
}  // namespace quorvel::signin
