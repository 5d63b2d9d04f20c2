/*
 * Orders a TLS certificate over ACME, proves control of the host names with HTTP-01, and keeps the
 * certificate in use renewed. run() sleeps until renewal is due, then has obtain() carry out one
 * blocking order through an AcmeSession, which signs its POSTs with the account key and carries
 * the authority's nonce from one answer into the next request. load_cached() and obtain() both
 * finish by swapping ctx_ and renew_at_ms_ together under mutex_, which also guards challenges_,
 * so readers on other threads see a matching pair. JSON access throws on a missing field; start()
 * and obtain() turn that into a failed Result.
 */
#include "relay/acme.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/curl_socket.hpp"
#include "base/log.hpp"
#include "crypto/openssl_handles.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"

namespace quorvel::relay {
namespace {

using json = nlohmann::json;

const Logger& acme_log() {
  static const Logger log = log_for("quorvel_relay::acme");
  return log;
}

using crypto::PkeyPtr;
constexpr auto openssl_error = crypto::openssl_error_text;

// Base64 with the URL alphabet and no padding, as JWS wants it. Three bytes give four characters;
// one byte left over gives two, and two give three. The single byte 0x4D becomes 0x4D0000, whose
// top two six-bit groups are 19 and 16, so the result is "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Adding to i, rather than subtracting from size(), keeps the unsigned arithmetic from wrapping
  // when there are fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = p[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Gives the 32 raw digest bytes, not hex; thumbprint() encodes them itself.
std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

Result<PkeyPtr> new_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("making a P-256 key"));
  return key;
}

// PKCS#8 PEM with no passphrase: the null cipher leaves it unencrypted, so the callers store it
// with write_private_file.
Result<std::string> key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(openssl_error("writing a private key"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text has to be copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

Result<PkeyPtr> read_key_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openssl_error("no private key"));
  return key;
}

// The cached key at `path`, or a new one written there first.
Result<PkeyPtr> load_or_make_key(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (text) {
    // A key file that exists but does not parse is an error and stays as it is; making a new key
    // here would silently switch to another ACME account.
    auto key = read_key_pem(*text);
    if (!key) return fail(std::move(key).error().context("reading " + path.string()));
    return key;
  }
  // A new key is made just for a missing file. A file that could not be read for another reason
  // may still hold the account's key, so it must not be overwritten.
  if (text.error().kind() != ErrorKind::not_found) return fail(std::move(text).error());
  auto key = new_p256_key();
  if (!key) return fail(std::move(key).error());
  auto pem = key_pem(key->get());
  if (!pem) return fail(std::move(pem).error());
  auto written = write_private_file(path, *pem);
  if (!written) return fail(std::move(written).error());
  return key;
}

// Big-endian bytes, padded on the left with zeros to exactly `width`. A value that needs just 31
// bytes comes out as one zero byte and those 31, which matters because JWK coordinates and JWS
// signatures have fixed widths.
std::string bignum_bytes(const BIGNUM* n, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
  return out;
}

// The public half of the key as a JWK. The members and their order matter: thumbprint() hashes the
// dumped text, and RFC 7638 wants exactly these four, sorted by name and without spaces.
// nlohmann's default object sorts its keys, so dump() gives that form; an extra member would
// change the thumbprint.
json jwk_of(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, "qx", &x);
  EVP_PKEY_get_bn_param(key, "qy", &y);
  json jwk = {
      {"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(bignum_bytes(x, 32))}, {"y", base64url(bignum_bytes(y, 32))}};
  BN_free(x);
  BN_free(y);
  return jwk;
}

// ES256: the DER signature of OpenSSL becomes the fixed r || s of JWS.
Result<std::string> es256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The call with a null buffer signs nothing and reports an upper bound for the signature's size.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail(openssl_error("signing"));
  std::string der(len, '\0');
  // This call sets len to the true size, which for DER varies with the values of r and s, so the
  // parsing below goes by len and not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail(openssl_error("signing"));
  // d2i_ECDSA_SIG moves the pointer it is given, hence a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return fail(openssl_error("signing"));
  return bignum_bytes(ECDSA_SIG_get0_r(sig.get()), 32) + bignum_bytes(ECDSA_SIG_get0_s(sig.get()), 32);
}

// What one request brought back. location and nonce stay empty when the answer has no such header.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string location;
  std::string nonce;
};

// libcurl may deliver the body in several pieces, so each is appended. Returning any other count
// than it passed in would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called for each header line, line end included. The status line and the closing blank line come
// here too; without a colon they are passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so the comparison is
    // made on a lower-case copy.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    if (name == "location") answer->location = value;
    if (name == "replay-nonce") answer->nonce = value;
  }
  return size * n;
}

// One ACME account session: the nonce chain and the signed requests.
class AcmeSession {
 public:
  AcmeSession(const AcmeSettings& settings, EVP_PKEY* account) : settings_(settings), account_(account) {}

  // Has to succeed before post() is used for orders: it fetches the directory, then a first nonce,
  // then registers the account and keeps its URL in kid_. The order is fixed, because the
  // registration is itself a signed POST that needs a nonce. Registering a known key again yields
  // the existing account, so each obtain() can start afresh.
  Result<void> start() {
    auto dir = request(settings_.directory, std::nullopt);
    if (!dir) return fail(std::move(dir).error().context("reading the ACME directory " + settings_.directory));
    try {
      directory_ = json::parse(dir->body);
      // The answer itself is not needed: request() stores the nonce from its header in nonce_.
      auto nonce = request(directory_.at("newNonce").get<std::string>(), std::nullopt, true);
      if (!nonce) return fail(std::move(nonce).error());
      json account = {{"termsOfServiceAgreed", true}, {"contact", settings_.contacts}};
      auto made = post(directory_.at("newAccount").get<std::string>(), account.dump());
      if (!made) return fail(std::move(made).error().context("registering the ACME account"));
      // The account URL comes in the Location header. With kid_ empty, later requests would be
      // signed as if there were no account yet.
      if (made->location.empty()) return fail("registering the ACME account: the authority named no account");
      kid_ = made->location;
    } catch (const json::exception& e) {
      return fail(Error(e.what()).context("reading the ACME directory"));
    }
    return {};
  }

  const json& directory() const { return directory_; }

  // A JWS POST; an empty payload is POST-as-GET. A bad nonce is retried once.
  Result<HttpAnswer> post(const std::string& url, const std::string& payload) {
    for (int attempt = 0;; ++attempt) {
      // The header is rebuilt on each attempt, since nonce_ has changed by the second one. The url
      // inside it must equal the address posted to, or the authority rejects the request.
      json header = {{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
      // Until the account exists the authority can't look up the key, so the registration carries
      // the key itself; after that the account URL stands for it. ACME allows one of the two, not
      // both.
      if (kid_.empty()) {
        header["jwk"] = jwk_of(account_);
      } else {
        header["kid"] = kid_;
      }
      // The signature covers these encoded strings joined by a dot, so the very same strings must
      // go into the body.
      const auto protected64 = base64url(header.dump());
      const auto payload64 = base64url(payload);
      auto signature = es256(account_, protected64 + "." + payload64);
      if (!signature) return fail(std::move(signature).error());
      const json body = {{"protected", protected64}, {"payload", payload64}, {"signature", base64url(*signature)}};
      auto answer = request(url, body.dump());
      if (!answer) return fail(std::move(answer).error());
      if (answer->status >= 200 && answer->status < 300) return answer;
      // The raw body serves as the error text when the answer is not a JSON problem document or
      // has no detail.
      std::string detail = answer->body;
      bool bad_nonce = false;
      try {
        const auto problem = json::parse(answer->body);
        bad_nonce = problem.value("type", "") == "urn:ietf:params:acme:error:badNonce";
        detail = problem.value("detail", answer->body);
      } catch (const json::exception&) {
      }
      // The refusal normally carries a fresh nonce, which request() has stored by now, so the
      // second attempt can pass. A second badNonce ends in the error below.
      if (bad_nonce && attempt == 0) continue;
      return fail(fmt::format("the authority answered {}: {}", answer->status, detail));
    }
  }

  std::string thumbprint() const { return base64url(sha256(jwk_of(account_).dump())); }

 private:
  // One HTTPS exchange on a handle of its own. An HTTP error status still counts as success here,
  // and post() judges it; failure means that no complete answer arrived. `head` asks for the
  // headers alone.
  Result<HttpAnswer> request(const std::string& url, const std::optional<std::string>& body, bool head = false) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("libcurl did not start");
    open_curl_sockets_close_on_exec(curl.get());
    HttpAnswer answer;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // URLs also come out of the authority's answers; this makes libcurl refuse one that is not
    // HTTPS.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    // Requests run on pool threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "quorvel-relay");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
    if (settings_.directory_ca) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings_.directory_ca->c_str());
    if (head) curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/jose+json");
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
      // libcurl keeps this pointer without copying, so body must live until the transfer is done;
      // the header list is likewise freed only afterwards.
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const auto code = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    // libcurl does not fill the error buffer for every failure; the generic text for the code
    // stands in then.
    if (code != CURLE_OK) return fail(fmt::format("{}: {}", url, *error ? error : curl_easy_strerror(code)));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // Error answers can bring a nonce too, so it is taken whatever the status. An answer without
    // one leaves the old value.
    if (!answer.nonce.empty()) nonce_ = answer.nonce;
    return answer;
  }

  // Borrowed, like the account key below: both must outlive the session, which is why obtain()
  // declares the key before it.
  const AcmeSettings& settings_;
  EVP_PKEY* account_;
  json directory_;
  std::string nonce_;
  // The account's URL; empty until start() has registered, which is how post() chooses between jwk
  // and kid.
  std::string kid_;
};

// A DER certificate request signed with the certificate's own key, not the account key. domains
// must not be empty, which create() ensures.
Result<std::string> make_csr(EVP_PKEY* key, const std::vector<std::string>& domains) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domains.front().c_str()),
                             -1, -1, 0);
  std::string san;
  // The first name is listed here as well as in CN, because clients check the alternative names.
  // Two domains give "DNS:a.example,DNS:b.example".
  for (const auto& d : domains) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) {
    sk_X509_EXTENSION_free(exts);
    return fail(openssl_error("a host name the certificate cannot hold"));
  }
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req.get(), exts);
  // The request holds its own encoded copy by now, so the list and the extension can both be
  // freed.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return fail(openssl_error("signing the certificate request"));
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return fail(openssl_error("writing the certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Unix milliseconds, read as UTC; 0 for a time that can't be parsed. An end of 0 makes
// acme_renewal_time_ms return the start of validity.
std::uint64_t asn1_ms(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000;
}

// Validity of the first certificate of a PEM chain.
Result<std::pair<std::uint64_t, std::uint64_t>> validity_ms(const std::string& chain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())),
                                                BIO_free);
  // Reads just the first PEM block. In an ACME chain that is the relay's own certificate, with the
  // issuers after it.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return fail(openssl_error("no certificate"));
  return std::pair{asn1_ms(X509_get0_notBefore(cert.get())), asn1_ms(X509_get0_notAfter(cert.get()))};
}

// Throws json::exception for a body that is not JSON, so it has to be called inside obtain()'s try
// block.
json status_of(const HttpAnswer& answer) { return json::parse(answer.body); }

}  // namespace

std::uint64_t acme_renewal_time_ms(std::uint64_t not_before_ms, std::uint64_t not_after_ms) {
  if (not_after_ms <= not_before_ms) return not_before_ms;
  // For a certificate valid from day 100 to day 190 this is 190 - 90 / 3, day 160. The check above
  // keeps the unsigned subtraction from wrapping.
  return not_after_ms - (not_after_ms - not_before_ms) / 3;
}

AcmeCertificate::AcmeCertificate(AcmeSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<AcmeCertificate>> AcmeCertificate::create(AcmeSettings settings) {
  // A function-local static runs libcurl's global setup once per process, even if several threads
  // call create() together.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return fail("TLS setup: libcurl did not start");
  if (settings.domains.empty()) return fail("TLS setup: no host name for the certificate");
  std::shared_ptr<AcmeCertificate> self(new AcmeCertificate(std::move(settings)));
  // A context without a certificate, so that current() has something to return until the first
  // order succeeds.
  auto empty = p2p::relay::new_tls_server_context();
  if (!empty) return fail(std::move(empty).error());
  self->ctx_ = std::move(*empty);
  auto cached = self->load_cached();
  // A damaged cache does not stop the relay: renew_at_ms_ is still 0, so run() orders a new
  // certificate at once.
  if (!cached) acme_log().warn("the cached certificate is not used: {}", cached.error().text());
  return self;
}

Result<void> AcmeCertificate::load_cached() {
  const auto crt = settings_.cache / (settings_.domains.front() + ".crt");
  const auto key = settings_.cache / (settings_.domains.front() + ".key");
  // No cached chain is the normal first start, not an error.
  if (!std::filesystem::exists(crt)) return {};
  auto chain = read_text_file(crt);
  if (!chain) return fail(std::move(chain).error());
  auto validity = validity_ms(*chain);
  if (!validity) return fail(std::move(validity).error().context("reading " + crt.string()));
  auto source = p2p::relay::certificate_from_files(crt, key);
  if (!source) return fail(std::move(source).error());
  // Taken after all reading and parsing, so readers are not held up by the disk, and a failure
  // above leaves the state untouched.
  std::lock_guard lock(mutex_);
  ctx_ = (*source)->current();
  renew_at_ms_ = acme_renewal_time_ms(validity->first, validity->second);
  return {};
}

std::shared_ptr<boost::asio::ssl::context> AcmeCertificate::current() const {
  std::lock_guard lock(mutex_);
  // The caller gets a share of the context, so a connection being set up keeps the old one alive
  // when a renewal swaps it.
  return ctx_;
}

std::optional<std::string> AcmeCertificate::http_challenge(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = challenges_.find(std::string(token));
  if (it == challenges_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t AcmeCertificate::renewal_time_ms() const {
  std::lock_guard lock(mutex_);
  return renew_at_ms_;
}

// Blocks for as long as the authority takes, so run() sends it to the blocking pool. The
// certificate in use stays in place until the new one has been stored and loaded.
Result<void> AcmeCertificate::obtain() {
  auto account = load_or_make_key(settings_.cache / "account.key");
  if (!account) return fail(std::move(account).error().context("the ACME account key"));
  AcmeSession session(settings_, account->get());
  auto started = session.start();
  if (!started) return fail(std::move(started).error());
  std::vector<std::string> published;
  // Withdraws the challenge answers of this order. It locks mutex_, which is not recursive, so it
  // must not be called with the lock held. Erasing a token twice does no harm.
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    for (const auto& t : published) challenges_.erase(t);
  };
  // Asks for the authorization or order at `url` until its status is `done`, up to 60 times with a
  // second's pause after each unfinished answer.
  auto poll = [&](const std::string& url, std::string_view done) -> Result<json> {
    for (int i = 0; i < 60; ++i) {
      auto answer = session.post(url, "");
      if (!answer) return fail(std::move(answer).error());
      auto state = status_of(*answer);
      const auto status = state.value("status", "");
      if (status == done) return state;
      // "invalid" is final. The reason sits in the failed challenge of an authorization; an order
      // has no challenges, so its whole JSON is reported.
      if (status == "invalid") {
        std::string why = state.dump();
        for (const auto& c : state.value("challenges", json::array()))
          if (c.contains("error")) why = c["error"].value("detail", why);
        return fail("the authority refused: " + why);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return fail("the authority did not finish in time");
  };
  try {
    json identifiers = json::array();
    for (const auto& d : settings_.domains) identifiers.push_back({{"type", "dns"}, {"value", d}});
    auto ordered = session.post(session.directory().at("newOrder").get<std::string>(),
                                json{{"identifiers", identifiers}}.dump());
    if (!ordered) return fail(std::move(ordered).error().context("ordering a certificate"));
    // The order's own URL is given in the Location header, not in the body, and is needed for
    // polling after finalizing.
    const auto order_url = ordered->location;
    auto order = status_of(*ordered);
    for (const auto& authz_url : order.at("authorizations")) {
      auto authz_answer = session.post(authz_url.get<std::string>(), "");
      if (!authz_answer) return fail(std::move(authz_answer).error().context("reading an authorization"));
      auto authz = status_of(*authz_answer);
      // The authority may still remember an earlier proof for this name, and then there is nothing
      // to answer.
      if (authz.value("status", "") == "valid") continue;
      const json* http01 = nullptr;
      for (const auto& c : authz.at("challenges"))
        if (c.value("type", "") == "http-01") http01 = &c;
      if (!http01) {
        forget();
        return fail("the authority offers no HTTP-01 challenge");
      }
      const auto token = http01->at("token").get<std::string>();
      {
        // The answer must be in place before the POST below, because the authority may fetch it as
        // soon as it is told. The lock covers just the insertion, so http_challenge() can serve
        // the token while this thread polls.
        std::lock_guard lock(mutex_);
        challenges_[token] = token + "." + session.thumbprint();
      }
      published.push_back(token);
      // An empty JSON object tells the authority to start validating; an empty payload would
      // merely read the challenge.
      auto asked = session.post(http01->at("url").get<std::string>(), "{}");
      if (!asked) {
        forget();
        return fail(std::move(asked).error().context("answering the challenge"));
      }
      auto valid = poll(authz_url.get<std::string>(), "valid");
      if (!valid) {
        forget();
        return fail(std::move(valid).error().context("validating " + settings_.domains.front()));
      }
    }
    forget();
    // Each order gets a new certificate key, while the account key is kept.
    auto cert_key = new_p256_key();
    if (!cert_key) return fail(std::move(cert_key).error());
    auto csr = make_csr(cert_key->get(), settings_.domains);
    if (!csr) return fail(std::move(csr).error());
    auto finalized = session.post(order.at("finalize").get<std::string>(), json{{"csr", base64url(*csr)}}.dump());
    if (!finalized) return fail(std::move(finalized).error().context("finalizing the order"));
    // Issuing may take a while after finalizing; the certificate's URL is present once the order
    // is "valid".
    auto issued = poll(order_url, "valid");
    if (!issued) return fail(std::move(issued).error().context("waiting for the certificate"));
    auto chain = session.post(issued->at("certificate").get<std::string>(), "");
    if (!chain) return fail(std::move(chain).error().context("downloading the certificate"));
    auto validity = validity_ms(chain->body);
    if (!validity) return fail(std::move(validity).error().context("reading the issued certificate"));
    auto pem = key_pem(cert_key->get());
    if (!pem) return fail(std::move(pem).error());
    // The key first: a chain on disk always has its key beside it.
    const auto crt = settings_.cache / (settings_.domains.front() + ".crt");
    const auto key = settings_.cache / (settings_.domains.front() + ".key");
    auto wrote = write_private_file(key, *pem);
    if (wrote) wrote = write_private_file(crt, chain->body);
    if (!wrote) return fail(std::move(wrote).error());
    // Loads the files just written in the same way as load_cached(), so a pair that could not be
    // served after a restart shows up now.
    auto source = p2p::relay::certificate_from_files(crt, key);
    if (!source) return fail(std::move(source).error());
    std::lock_guard lock(mutex_);
    ctx_ = (*source)->current();
    renew_at_ms_ = acme_renewal_time_ms(validity->first, validity->second);
  } catch (const json::exception& e) {
    forget();
    return fail(Error(e.what()).context("reading the authority's answer"));
  }
  return {};
}

Task<void> AcmeCertificate::run(Clock& clock) {
  const auto keep = shared_from_this();  // the task may outlive its starter
  for (;;) {
    // Read anew on each round, so a finished order's new time takes effect. Without a certificate
    // it is 0, and the first order starts at once.
    const auto due = renewal_time_ms();
    const auto now = clock.now_ms();
    if (due <= now) {
      auto self = this;
      // The blocking work holds a plain pointer; `keep` in this coroutine's frame is what keeps
      // the object alive meanwhile.
      auto got = co_await run_blocking([self] { return self->obtain(); });
      if (got) {
        acme_log().info("certificate for {} obtained; renewal due in {} days", settings_.domains.front(),
                        (renewal_time_ms() - clock.now_ms()) / 86'400'000);
        continue;
      }
      acme_log().warn("obtaining a certificate for {}: {}; trying again in an hour", settings_.domains.front(),
                      got.error().text());
      co_await clock.sleep(std::chrono::hours(1));
      continue;
    }
    // Waking at least twice a day keeps a wall clock that jumps from
    // delaying the renewal for long.
    const auto wait = std::min<std::uint64_t>(due - now, 12ull * 3'600'000);
    // due is later than now here, so the difference can't wrap. With renewal 60 days off this
    // sleeps 12 hours and then compares the clock again.
    co_await clock.sleep(std::chrono::milliseconds(wait));
  }
}

}  // namespace quorvel::relay
