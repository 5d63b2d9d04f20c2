#pragma once
// Everything the control server says to an OpenID Connect provider: one
// shared HTTP client (libcurl, system trust store, host names verified,
// redirects never followed, 20 seconds a request, answers up to 256 KiB),
// the rule that provider addresses are HTTPS, discovery of the provider's
// metadata and form posts to its endpoints.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "base/stream.hpp"
#include "control/store/sso.hpp"

namespace quorvel::signin {

inline constexpr std::size_t max_provider_answer_bytes = 262'144;
inline constexpr std::string_view web_user_agent = "quorvel-control/0.5.0-beta";

struct WebClientOptions {
  std::chrono::milliseconds time_limit{20'000};
  // Trusted roots in place of the system's (the tests' own authority).
  std::optional<std::string> ca_file;
  // The operator's --insecure-http: only then may a network's record that
  // allows plain HTTP use it. Without it every provider address is HTTPS.
  bool insecure_http = false;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

class WebClient {
 public:
  static Result<std::shared_ptr<WebClient>> make(WebClientOptions options);
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  const WebClientOptions& options() const { return options_; }

  // Blocking; "the answer from {} is too large", "reading the answer from {}".
  Result<HttpAnswer> get_blocking(const std::string& url);
  Result<HttpAnswer> post_blocking(const std::string& url, const std::string& form);

 private:
  struct Shared;
  explicit WebClient(WebClientOptions options);
  Result<HttpAnswer> perform(const std::string& url, const std::string* form);
  WebClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

struct Provider {
  std::string issuer;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> authorization_endpoint;
  std::string token_endpoint;
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 5;
};

// "the identity provider gave a non-https URL: {}".
Result<void> check_secure_url(std::string_view url, const store::SsoRecord& record, const WebClientOptions& options);

Result<Provider> parse_provider(std::string_view body);
// The device authorization answer's text, read by the strict rules: a
// member given twice is "duplicate field `{name}`", as everywhere else.
Result<DeviceCode> parse_device_code(std::string_view body);

// The client pairs (client_id, and client_secret when there is one) and then
// the request's own, as an application/x-www-form-urlencoded body.
std::string form_body(const store::SsoRecord& record, const std::vector<std::pair<std::string, std::string>>& pairs);

// For people: "error (description)", "unknown error" when it says nothing.
std::string provider_error_text(const json::Json& value);

Task<Result<Provider>> oidc_discover(std::shared_ptr<WebClient> client, store::SsoRecord record);

struct FormAnswer {
  long status = 0;
  std::shared_ptr<json::Json> value;
  // The answer's text as it came.
  std::string body;
};
// "calling {}", "{} did not answer with JSON".
Task<Result<FormAnswer>> post_form(std::shared_ptr<WebClient> client, std::string url, store::SsoRecord record,
                                   std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace quorvel::signin
