/*
 * Carries requests to an identity provider and turns the replies into checked values.
 * oidc_discover and post_form suspend while run_blocking runs one of the client's blocking calls,
 * and both of those end in WebClient::perform. That method builds a fresh curl handle for each
 * request and attaches it to the share object the client owns, which WebClient::make has set up
 * before anyone holds the client. A failed transfer comes back as an error, but an HTTP status of
 * any value comes back as an answer, so judging it is left to the callers.
 */
#include "control/signin/provider.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/curl_socket.hpp"
#include "base/runtime.hpp"
#include "base/strict_json.hpp"
#include "control/signin/curl_global.hpp"

namespace quorvel::signin {

using json::Json;

namespace {

// Removes every trailing slash, so issuers that differ only there compare equal and a path can be
// appended without doubling the slash. Text made of slashes alone becomes empty.
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Collects one answer for write_body. The flag tells perform that the transfer was stopped here
// for its size, which curl's own result code would show only as a write error.
struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // The limit covers the whole body, not one chunk: with 262,000 bytes held, a chunk of 144 still
  // fits and one of 145 is refused with none of it kept.
  if (sink->body.size() + len > max_provider_answer_bytes) {
    sink->too_large = true;
    // Returning a count other than the one delivered makes curl abort the transfer, so the rest of
    // an oversized answer is not collected.
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// A member with a default: the default only when it is missing (null is a
// value of the wrong type, as for every member that is not optional).
Result<std::uint64_t> unsigned_or(const json::Object& o, std::string_view name, std::uint64_t fallback) {
  const Json* v = o.find(name);
  if (!v) return fallback;
  return json::as_unsigned(*v, UINT64_MAX, "u64");
}

// Percent-encodes one key or value, so `a&b` becomes `a%26b` and cannot be mistaken for the
// separators form_body puts in. For empty text curl takes the length 0 as a request to measure the
// string itself, which works because data() ends in a zero byte.
std::string escape(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

// The curl share object with the mutexes its callbacks use. curl holds a raw pointer to this
// struct, so it lives on the heap at a fixed address for as long as the client does.
struct WebClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value curl passes in.
  // The requested access mode is ignored, so readers exclude each other too.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

WebClient::WebClient(WebClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

WebClient::~WebClient() {
  // Runs before the members are destroyed, so the mutexes still exist if the cleanup calls the
  // lock callbacks. The pointer is null when make failed to get a share object.
  if (shared_->share) curl_share_cleanup(shared_->share);
}

Result<std::shared_ptr<WebClient>> WebClient::make(WebClientOptions options) {
  ensure_curl_global();
  // The constructor is private, which rules out std::make_shared; from here on the shared pointer
  // frees the client on an early return as well.
  std::shared_ptr<WebClient> client(new WebClient(std::move(options)));
  CURLSH* share = curl_share_init();
  if (!share) return fail(Error("no shared curl state").context("starting the HTTP client"));
  client->shared_->share = share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, client->shared_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

Result<HttpAnswer> WebClient::get_blocking(const std::string& url) { return perform(url, nullptr); }
// The form's address is what selects POST: an empty form is still a POST with an empty body, while
// the null pointer in get_blocking means GET.
Result<HttpAnswer> WebClient::post_blocking(const std::string& url, const std::string& form) {
  return perform(url, &form);
}

Result<HttpAnswer> WebClient::perform(const std::string& url, const std::string* form) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("no curl handle");
  CURL* h = curl.get();
  open_curl_sockets_close_on_exec(h);
  Sink sink;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "accept: application/json");
  if (form) headers = curl_slist_append(headers, "content-type: application/x-www-form-urlencoded");
  // curl does not copy the header list, so it has to outlive the transfer; the guard then frees it
  // on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.insecure_http ? "http,https" : "https");
  // A redirect is returned as an ordinary answer with its 3xx status. Following it would reach an
  // address that check_secure_url has not seen.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(web_user_agent).c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (form) {
    // curl keeps this pointer instead of copying the text, so the caller's form must stay
    // unchanged until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  // Tested before the result code, because the abort in write_body also makes rc an error and the
  // general branch would hide the real cause.
  if (sink.too_large) return fail(fmt::format("the answer from {} is too large", url));
  if (rc != CURLE_OK) {
    Error cause(detail[0] ? detail : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) cause.set_kind(ErrorKind::timed_out);
    // A failure after the status line is a failed read of the answer.
    long status = 0;
    // The status stays 0 when no response line arrived, as with a refused connection; that error
    // goes back without an address, and the coroutines add it.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) return fail(std::move(cause).context(fmt::format("reading the answer from {}", url)));
    return fail(std::move(cause));
  }
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Result<void> check_secure_url(std::string_view url, const store::SsoRecord& record, const WebClientOptions& options) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://") && record.allow_http && options.insecure_http) return {};
  return fail(fmt::format("the identity provider gave a non-https URL: {}", url));
}

Result<Provider> parse_provider(std::string_view body) {
  const Json value = QV_TRY(json::parse(body));
  // The lambda gives the QV_TRY returns a single place to land, so that every member error passes
  // through json::at_end together with the body. A failure of json::parse above returns directly.
  auto read = [&]() -> Result<Provider> {
    const auto o = QV_TRY(json::Object::of(value, "struct Provider"));
    Provider p;
    p.issuer = QV_TRY(o.text("issuer"));
    p.device_authorization_endpoint = QV_TRY(o.optional_text("device_authorization_endpoint"));
    p.authorization_endpoint = QV_TRY(o.optional_text("authorization_endpoint"));
    p.token_endpoint = QV_TRY(o.text("token_endpoint"));
    return p;
  };
  auto p = read();
  if (!p) return fail(json::at_end(std::move(p).error(), body));
  return p;
}

Result<DeviceCode> parse_device_code(std::string_view body) {
  const Json value = QV_TRY(json::parse(body));
  const auto o = QV_TRY(json::Object::of(value, "struct DeviceCode"));
  DeviceCode d;
  d.device_code = QV_TRY(o.text("device_code"));
  d.user_code = QV_TRY(o.text("user_code"));
  // One member under either of its two names; both at once is the member twice.
  const Json* uri = o.find("verification_uri");
  if (const Json* url = o.find("verification_url")) {
    if (uri) return fail("duplicate field `verification_uri`", ErrorKind::invalid_data);
    uri = url;
  }
  if (!uri) return fail("missing field `verification_uri`", ErrorKind::invalid_data);
  d.verification_uri = QV_TRY(json::as_text(*uri));
  d.verification_uri_complete = QV_TRY(o.optional_text("verification_uri_complete"));
  // The lifetime must be present, while a missing interval becomes 5. Both accept values up to
  // UINT64_MAX; no cap is applied here.
  d.expires_in = QV_TRY(o.unsigned_int("expires_in", UINT64_MAX));
  d.interval = QV_TRY(unsigned_or(o, "interval", 5));
  return d;
}

// With client_id `a` and a pair `scope`, `openid email`, the result is
// `client_id=a&scope=openid%20email`. Pairs are appended as given: one that repeats client_id
// would appear twice, not replace the first.
std::string form_body(const store::SsoRecord& record, const std::vector<std::pair<std::string, std::string>>& pairs) {
  ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("client_id", record.client_id);
  if (record.client_secret) all.emplace_back("client_secret", *record.client_secret);
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : all) {
    if (!out.empty()) out += '&';
    out += escape(curl.get(), k) + "=" + escape(curl.get(), v);
  }
  return out;
}

// Members that are not strings are skipped. A description without an error code gives `unknown
// error (description)`.
std::string provider_error_text(const Json& value) {
  if (!value.is_object()) return "unknown error";
  std::string out = "unknown error";
  if (auto it = value.find("error"); it != value.end() && it->is_string()) out = it->get<std::string>();
  if (auto it = value.find("error_description"); it != value.end() && it->is_string())
    out += fmt::format(" ({})", it->get<std::string>());
  return out;
}

Task<Result<Provider>> oidc_discover(std::shared_ptr<WebClient> client, store::SsoRecord record) {
  const std::string issuer = strip_slashes(record.issuer);
  if (auto ok = check_secure_url(issuer, record, client->options()); !ok) co_return fail(std::move(ok).error());
  const std::string url = issuer + "/.well-known/openid-configuration";
  // The lambda refers to client and url in this coroutine's frame, which is why the parameters are
  // taken by value: a caller's references could be gone by the time the work runs.
  auto answer = co_await run_blocking([&] { return client->get_blocking(url); });
  if (!answer) {
    Error e = std::move(answer).error();
    // perform's own messages with these openings already name the address, so no context is added
    // to them. The match is on wording: changing the text there means changing it here and in
    // post_form.
    if (e.message().starts_with("the answer from") || e.message().starts_with("reading the answer")) co_return fail(e);
    co_return fail(std::move(e).context(fmt::format("reading {}", url)));
  }
  if (answer->status < 200 || answer->status > 299) co_return fail(fmt::format("{} answered {}", url, answer->status));
  auto provider = parse_provider(answer->body);
  if (!provider) co_return fail(std::move(provider).error().context(fmt::format("parsing {}", url)));
  // Ties the metadata to the configured issuer, so a document that speaks for another issuer is
  // not accepted. Trailing slashes are ignored on both sides.
  if (strip_slashes(provider->issuer) != issuer)
    co_return fail(fmt::format("the provider says its issuer is {}, not {}", provider->issuer, record.issuer));
  // Endpoints come from the provider's document and may point to other hosts, so each one present
  // needs its own scheme check before anything is sent there.
  for (const auto* endpoint : {&provider->device_authorization_endpoint, &provider->authorization_endpoint})
    if (*endpoint)
      if (auto ok = check_secure_url(**endpoint, record, client->options()); !ok) co_return fail(std::move(ok).error());
  if (auto ok = check_secure_url(provider->token_endpoint, record, client->options()); !ok)
    co_return fail(std::move(ok).error());
  co_return std::move(*provider);
}

Task<Result<FormAnswer>> post_form(std::shared_ptr<WebClient> client, std::string url, store::SsoRecord record,
                                   std::vector<std::pair<std::string, std::string>> pairs) {
  const std::string body = form_body(record, pairs);
  auto answer = co_await run_blocking([&] { return client->post_blocking(url, body); });
  if (!answer) {
    Error e = std::move(answer).error();
    if (e.message().starts_with("the answer from") || e.message().starts_with("reading the answer")) co_return fail(e);
    co_return fail(std::move(e).context(fmt::format("calling {}", url)));
  }
  // Any JSON value: what it means depends on the status, and the readers of
  // each answer check its members.
  auto value = std::make_shared<Json>(Json::parse(answer->body, nullptr, false));
  if (value->is_discarded()) co_return fail(fmt::format("{} did not answer with JSON", url));
  co_return FormAnswer{answer->status, std::move(value), std::move(answer->body)};
}

}  // namespace quorvel::signin
