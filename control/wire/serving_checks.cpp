/*
 * Two checks on text from outside. A serving report must pass the count and length limits before
 * its fronts are checked one by one, and the first problem found is returned as text. A return
 * address has its fixed head and tail cut off, and what is left is read as a port.
 */
#include "control/wire/serving_checks.hpp"

#include "mesh/rules/fronts.hpp"

namespace quorvel::wire {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> check_serving(const proto::Serving& serving) {
  if (serving.fronts.size() > max_served_fronts) return std::string("a machine serves too many things");
  auto too_long = [](const std::optional<std::string>& problem) {
    return problem && problem->size() > max_problem_bytes;
  };
  bool verbose = too_long(serving.problem);
  for (const auto& served : serving.fronts) verbose = verbose || too_long(served.problem);
  if (verbose) return std::string("a problem is described at too much length");
  for (const auto& served : serving.fronts)
    if (auto target = mesh::rules::check_front(served.front); !target) return std::move(target).error().text();
  return std::nullopt;
}

bool is_app_return_address(std::string_view address, std::uint16_t expected_port) {
  constexpr std::string_view head = "http://127.0.0.1:";
  constexpr std::string_view tail = "/quorvel";
  // Keeps the length subtraction for the port from wrapping below zero, as head and tail cannot
  // overlap.
  if (address.size() < head.size() + tail.size()) return false;
  if (address.substr(0, head.size()) != head || address.substr(address.size() - tail.size()) != tail) return false;
  const std::string_view port_text = address.substr(head.size(), address.size() - head.size() - tail.size());
  if (port_text.empty()) return false;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the next step reaches at most 655359 and a long run of digits
    // cannot overflow 32 bits.
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  return expected_port == 0 || expected_port == port;
}

}  // namespace quorvel::wire
