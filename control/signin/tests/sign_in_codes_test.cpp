// E-mail sign-in codes: the typed forms, the five tries, the ten minutes,
// one code per device; the mail's text; base64url and random tokens.

#include <gtest/gtest.h>

#include "control/signin/base64url.hpp"
#include "control/signin/email_address.hpp"
#include "control/signin/sign_in_codes.hpp"
#include "crypto/tests/failing_random.hpp"

namespace quorvel::signin {
namespace {

// Codes takes the time as an argument, so the tests move it by adding seconds to t0 and never
// wait. Codes are made and checked per device id, and result() turns each outcome into one word or
// the e-mail address so that a sequence of tries reads as plain comparisons. The order of those
// calls matters, as each try changes what the next one finds. The other tests feed the mail text,
// the address check, the random tokens and base64url with fixed input.
proto::EndpointId device(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);

// Success gives the address the code was made for; a refusal other than WrongCode reads "gone",
// whether the code expired, was used or never existed.
std::string result(expected<std::string, CodeRefusal> r) {
  if (r) return *r;
  return r.error() == CodeRefusal::WrongCode ? "wrong" : "gone";
}

TEST(SignInCodes, TypedFormsTriesTimeAndDevices) {
  Codes codes;
  auto code = codes.make(device(1), "ann@example.com", t0);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], ' ');
  const std::string digits = code->substr(0, 4) + code->substr(5);
  std::string wrong = digits;
  wrong[7] = wrong[7] == '0' ? '1' : '0';

  EXPECT_EQ(result(codes.check(device(2), *code, t0)), "gone");  // another device
  // The other device's try did not use the code up. Outer spaces and a dash in place of the space
  // are accepted.
  EXPECT_EQ(result(codes.check(device(1), "  " + digits.substr(0, 4) + "-" + digits.substr(4) + " ", t0)),
            "ann@example.com");
  EXPECT_EQ(result(codes.check(device(1), *code, t0)), "gone");  // used up

  code = codes.make(device(1), "ann@example.com", t0);
  const std::string right = *code;
  // An empty entry counts as a try. Four answer "wrong", the fifth removes the code, and after
  // that even the right digits find nothing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(result(codes.check(device(1), "", t0)), "wrong") << i;
  EXPECT_EQ(result(codes.check(device(1), "", t0)), "gone");
  EXPECT_EQ(result(codes.check(device(1), right, t0)), "gone");

  code = codes.make(device(1), "ann@example.com", t0);
  // The end is exclusive: at exactly 600 seconds the code is already gone, and the check has
  // removed it.
  EXPECT_EQ(result(codes.check(device(1), *code, t0 + std::chrono::seconds(600))), "gone");
  EXPECT_EQ(codes.size(), 0u);

  // Asking twice: only the second code works.
  auto first = codes.make(device(1), "ann@example.com", t0);
  auto second = codes.make(device(1), "ann@example.com", t0);
  // Two random codes can be equal by chance, and then the first would rightly be accepted. The
  // wrong try here costs the second code one of its five.
  if (*first != *second) {
    EXPECT_EQ(result(codes.check(device(1), *first, t0)), "wrong");
  }
  EXPECT_EQ(result(codes.check(device(1), *second, t0)), "ann@example.com");

  // Every insert sweeps the codes that ran out.
  (void)codes.make(device(3), "a@example.com", t0);
  (void)codes.make(device(4), "b@example.com", t0 + std::chrono::seconds(601));
  // Device 3's code is 601 seconds old when device 4 asks, so only device 4's is left.
  EXPECT_EQ(codes.size(), 1u);
  codes.forget(device(4));
  EXPECT_EQ(codes.size(), 0u);
}

TEST(SignInCodes, MailNamesTheComputerCleanly) {
  const std::string mail = sign_in_mail("0123 4567", "my laptop (work)");
  EXPECT_EQ(
      mail,
      "Your Quorvel sign-in code is:\n\n    0123 4567\n\nEnter it in Quorvel on \"mylaptopwork\". It works for 10 "
      "minutes, and only on that computer.\n\nDid you not ask for this? Then ignore this email: nobody gets in "
      "without the code. Never give it to anyone, whoever asks.\n");
  // Spaces and brackets are dropped from the name. "(!)" leaves nothing, so a general phrase takes
  // its place; 50 letters are cut to 40.
  EXPECT_NE(sign_in_mail("0123 4567", "(!)").find("on the computer that asked for it."), std::string::npos);
  EXPECT_NE(sign_in_mail("1", std::string(50, 'a')).find("\"" + std::string(40, 'a') + "\""), std::string::npos);
}

TEST(SignInEmail, AddressesTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Ann@Example.COM ", "ann@example.com"},
      {"a@b@example.com", "invalid email address a@b@example.com"},
      {"@example.com", "invalid email address @example.com"},
      {"ann@example", "invalid email address ann@example"},
      {"ann,b@example.com", "invalid email address ann,b@example.com"},
  };
  for (const auto& [in, want] : cases) {
    auto r = check_sign_in_email(in);
    EXPECT_EQ(r ? *r : r.error().text(), want) << in;
  }
}

TEST(SignInCodes, WithoutRandomBytesNoCodeOrTokenIsMade) {
  Codes codes;
  crypto::testing::FailingRandom broken;
  auto code = codes.make(device(1), "ann@example.com", t0);
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().text().starts_with("no randomness: the system's random source failed"))
      << code.error().text();
  auto token = random_token(24);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().text().starts_with("no randomness: ")) << token.error().text();
}

TEST(Base64Url, RoundTripsAndRefusesOtherForms) {
  // Lengths 0 to 39 cover the empty input and each remainder modulo 3. The byte values wrap at
  // 256: 250, then 31, then 68.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text).value(), bytes) << n;
  }
  EXPECT_FALSE(base64url_decode("ab+c"));
  // Five characters cannot occur: the fifth would carry 6 bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("abcde"));
  EXPECT_FALSE(base64url_decode("ab=="));
  EXPECT_FALSE(base64url_decode("AB"));  // unused bits set
  // Without padding, 24 bytes give 24 / 3 * 4 = 32 characters, and 32 bytes are 256 bits, which
  // need 43.
  EXPECT_EQ(random_token(24)->size(), 32u);
  EXPECT_EQ(random_token(32)->size(), 43u);
  EXPECT_NE(*random_token(24), *random_token(24));
}

}  // namespace
}  // namespace quorvel::signin
