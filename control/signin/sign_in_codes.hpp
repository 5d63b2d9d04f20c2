#pragma once
// The e-mail sign-in codes that wait to be typed: one per asking device,
// kept as the BLAKE3 hash of its eight digits for ten minutes, five tries.
// The code itself is never kept; it lives only in the mail (or the log line
// an operator asked for).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "crypto/blake3.hpp"
#include "proto/member.hpp"

namespace quorvel::signin {

inline constexpr std::uint64_t sign_in_code_secs = 600;
inline constexpr std::uint8_t sign_in_code_tries = 5;

struct Pending {
  std::string email;
  crypto::Hash hash{};
  SteadyTime until{};
  std::uint8_t tries = sign_in_code_tries;
};

enum class CodeRefusal { NoLongerValid, WrongCode };

class Codes {
 public:
  // The code as people see it ("0123 4567"); replaces the device's earlier one.
  Result<std::string> make(const proto::EndpointId& device, std::string_view email, SteadyTime now);
  // The address the code was sent to; only the digits of the typed text count.
  expected<std::string, CodeRefusal> check(const proto::EndpointId& device, std::string_view typed, SteadyTime now);
  void forget(const proto::EndpointId& device);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<proto::EndpointId, Pending> pending_;
};

// The body of the mail; `hostname` names the computer that asked.
std::string sign_in_mail(std::string_view code, std::string_view hostname);

}  // namespace quorvel::signin
