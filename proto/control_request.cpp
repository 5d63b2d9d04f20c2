/*
 * Converts control requests and browser replies to bytes through the shared body codec, and picks
 * which browser reply a sign-in sends.
 */
#include "proto/control_request.hpp"

#include <utility>

namespace quorvel::proto {

BrowserReply make_browser_reply(const std::optional<std::string>& code, const std::optional<std::string>& error,
                                const std::optional<std::string>& error_description, std::string state,
                                std::string address) {
  // An error outranks a code: with both present the code is dropped.
  if (code && !error) return browser_reply::Code{*code, std::move(state), std::move(address)};
  std::string reason = error ? *error : std::string("no code");
  // Without code or error, a description "x" still gives "no code (x)".
  if (error_description) reason += " (" + *error_description + ")";
  return browser_reply::Failed{std::move(reason)};
}

std::vector<std::uint8_t> encode_control_request(const ControlRequest& request) { return encode_body(request); }

Decoded<ControlRequest> decode_control_request(std::span<const std::uint8_t> body) {
  return decode_body<ControlRequest>(body);
}

Decoded<std::uint16_t> control_request_version(std::span<const std::uint8_t> body) {
  // Works on a whole request's body because version is ControlRequest's first field.
  return decode_body<std::uint16_t>(body);
}

std::vector<std::uint8_t> encode_browser_reply(const BrowserReply& reply) { return encode_body(reply); }

}  // namespace quorvel::proto
