/*
 * Keeps one pending sign-in code for each device and checks what a person types against it. make
 * stores a hash of the digits with the email and returns the readable code; check gives the email
 * back once and drops the entry. The map is shared under a mutex, while sign_in_mail is a pure
 * text builder.
 */
#include "control/signin/sign_in_codes.hpp"

#include <cstring>

#include <fmt/format.h>

#include "crypto/random.hpp"

namespace quorvel::signin {

namespace {
crypto::Hash digits_hash(std::string_view digits) {
  return crypto::blake3({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
}
}  // namespace

Result<std::string> Codes::make(const proto::EndpointId& device, std::string_view email, SteadyTime now) {
  std::array<std::uint8_t, 8> raw{};
  if (auto drawn = crypto::random_bytes(raw); !drawn) return fail(std::move(drawn).error().context("no randomness"));
  std::uint64_t n = 0;
  std::memcpy(&n, raw.data(), raw.size());
  // The zero padding keeps eight digits: a remainder of 1234567 becomes `01234567` and is returned
  // as `0123 4567`. The hash covers the digits without the space.
  const std::string digits = fmt::format("{:08}", n % 100'000'000);
  Pending p{std::string(email), digits_hash(digits), now + std::chrono::seconds(sign_in_code_secs),
            sign_in_code_tries};
  {
    std::lock_guard lock(mutex_);
    // Expired entries of all devices are swept here, so abandoned codes do not pile up while new
    // ones are made.
    std::erase_if(pending_, [&](const auto& e) { return e.second.until <= now; });
    // A second request replaces the device's earlier code and starts with a full set of tries.
    pending_.insert_or_assign(device, std::move(p));
  }
  return digits.substr(0, 4) + " " + digits.substr(4);
}

expected<std::string, CodeRefusal> Codes::check(const proto::EndpointId& device, std::string_view typed,
                                                SteadyTime now) {
  std::string digits;
  // Spaces and dashes do not matter. Input without digits still counts as a wrong try.
  for (char c : typed)
    if (c >= '0' && c <= '9') digits += c;
  const crypto::Hash hash = digits_hash(digits);
  std::lock_guard lock(mutex_);
  auto it = pending_.find(device);
  if (it == pending_.end()) return unexpected(CodeRefusal::NoLongerValid);
  Pending& p = it->second;
  if (now < p.until && hash == p.hash) {
    // The email is moved out first, since erasing the entry ends the life of p.
    std::string email = std::move(p.email);
    pending_.erase(it);
    return email;
  }
  // The last wrong try takes the count to 0, so it erases the entry and answers NoLongerValid, not
  // WrongCode. A right code typed too late ends here as well.
  --p.tries;
  if (p.tries > 0 && now < p.until) return unexpected(CodeRefusal::WrongCode);
  pending_.erase(it);
  return unexpected(CodeRefusal::NoLongerValid);
}

void Codes::forget(const proto::EndpointId& device) {
  std::lock_guard lock(mutex_);
  pending_.erase(device);
}

std::size_t Codes::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::string sign_in_mail(std::string_view code, std::string_view hostname) {
  std::string name;
  // The hostname is reduced to at most 40 ASCII letters, digits, `_` and `-`, so it cannot bring
  // line breaks or an address into the mail: `bob's pc` becomes `bobspc`.
  for (char c : hostname) {
    if (name.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') name += c;
  }
  const std::string computer = name.empty() ? std::string("the computer that asked for it") : "\"" + name + "\"";
  return fmt::format(
      "Your Quorvel sign-in code is:\n"
      "\n"
      "    {}\n"
      "\n"
      "Enter it in Quorvel on {}. It works for {} minutes, and only on that computer.\n"
      "\n"
      "Did you not ask for this? Then ignore this email: nobody gets in without the code. Never give it to anyone, "
      "whoever asks.\n",
      code, computer, sign_in_code_secs / 60);
}

}  // namespace quorvel::signin
