#include "proto/control_request.hpp"

#include <utility>

namespace quorvel::proto {

BrowserReply make_browser_reply(const std::optional<std::string>& code, const std::optional<std::string>& error,
                                const std::optional<std::string>& error_description, std::string state,
                                std::string address) {
  if (code && !error) return browser_reply::Code{*code, std::move(state), std::move(address)};
  std::string reason = error ? *error : std::string("no code");
  if (error_description) reason += " (" + *error_description + ")";
  return browser_reply::Failed{std::move(reason)};
}

}  // namespace quorvel::proto
