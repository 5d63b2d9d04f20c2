/*
 * Makes the machine's key, checks and stores the certificates issued for it, and serves them to
 * the TLS front. A pending key is kept on disk until a fitting certificate arrives;
 * load_machine_certificate then joins that certificate with its authority from the rules and puts
 * the files in place. Certs reads a PEM text holding key and chain, and swaps its shared pair
 * under a lock when the file's time changes. The TLS context asks Certs for that pair at each
 * handshake, so a reload reaches new connections without a new context.
 */
#include "daemon/https/machine_certificate.hpp"

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "crypto/openssl_handles.hpp"
#include "daemon/https/behind_hosts.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/names.hpp"

namespace quorvel::daemon::https {
namespace fs = std::filesystem;
namespace mh = mesh::https;

namespace {

const Logger& machine_log() {
  static const Logger l = log_for("quorvel_mesh::https::machine");
  return l;
}

using crypto::BioPtr;
using crypto::PkeyPtr;
using crypto::X509Ptr;

// Takes a copy, so the caller's order stays. Comparing two sorted lists ignores order but still
// counts duplicates.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The authorities of the rules that signed the leaf, tried in order; none
// while HTTPS is off.
std::optional<ByteString> signing_authority(const mesh::rules::Document& rules, mh::Der leaf) {
  for (const auto& authority : mh::valid_authorities(rules))
    if (mh::issued_by(leaf, authority.cert)) return authority.cert;
  return std::nullopt;
}

// A missing file is as good as a removed one, and other failures are dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

const Logger& https_log() {
  static const Logger l = log_for("quorveld::https");
  return l;
}

fs::path https_folder(const fs::path& state_dir) { return state_dir / "https"; }

// A folder that already exists is no error, so this can be called before each use.
Result<fs::path> make_https_folder(const fs::path& state_dir) {
  const fs::path folder = https_folder(state_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + folder.string()));
  return folder;
}

std::string certificate_pem(std::span<const std::uint8_t> der) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a closing NUL. For
  // 100 bytes that is 4 * 34 + 1 = 137; the resize below drops the NUL and leaves 136, written as
  // lines of 64, 64 and 8.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\r\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    out += base64.substr(at, 64);
    out += "\r\n";
  }
  out += "-----END CERTIFICATE-----\r\n";
  return out;
}

// Nullopt means the text could not be read as PEM; an empty list means it was read but holds no
// certificate. Other sections, such as a private key, are skipped, so a text with key and chain
// works too.
std::optional<std::vector<ByteString>> certificate_blocks(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  auto sections = crypto::read_pem_sections(bio.get());
  if (!sections) return std::nullopt;
  std::vector<ByteString> out;
  for (auto& section : *sections)
    if (section.name == "CERTIFICATE") out.push_back(std::move(section.der));
  return out;
}

// Judges the first certificate of the chain and sums it up, or gives nullopt at the first rule it
// breaks. Without a key the key comparison is left out.
std::optional<ChainSummary> check_certificate_chain(const mesh::rules::Document& rules, std::string_view chain,
                                                    std::span<const std::string> names,
                                                    const std::optional<ByteString>& key, std::uint64_t now_ms,
                                                    bool subset) {
  const auto blocks = certificate_blocks(chain);
  if (!blocks || blocks->empty()) return std::nullopt;
  const ByteString& leaf = blocks->front();
  auto facts = mh::certificate_names(leaf);
  if (!facts) return std::nullopt;
  // With subset the leaf may cover fewer names than asked, but at least one and none besides.
  // Asked for a and b, a leaf for b alone passes here, while without subset it must name exactly a
  // and b, in whatever order.
  if (subset) {
    if (facts->names.empty() || names.empty()) return std::nullopt;
    for (const auto& n : facts->names)
      if (std::find(names.begin(), names.end(), n) == names.end()) return std::nullopt;
  } else if (sorted(facts->names) != sorted({names.begin(), names.end()})) {
    return std::nullopt;
  }
  if (key && facts->key != *key) return std::nullopt;
  // The leaf must outlive now by more than the margin; one that ends exactly at now plus the
  // margin is refused.
  if (facts->not_after_ms <= mesh::rules::add_saturating(now_ms, life_margin_ms)) return std::nullopt;
  if (!signing_authority(rules, leaf)) return std::nullopt;
  return ChainSummary{facts->names, facts->not_after_ms, facts->key};
}

// Stores the first certificate that fits the entry. False means that none did and nothing was
// written; an error means that reading or writing a file failed.
Result<bool> load_machine_certificate(const mesh::rules::Document& rules, const AskEntry& entry,
                                      std::span<const ByteString> certs, std::uint64_t now_ms) {
  const auto authorities = mh::valid_authorities(rules);
  std::optional<std::string> chain;
  for (const auto& cert : certs) {
    auto facts = mh::certificate_names(cert);
    // Sorts out certificates for another key or already expired before the signature check and the
    // full check, which also wants the life margin.
    if (!facts || facts->key != entry.key || now_ms >= facts->not_after_ms || authorities.empty()) continue;
    const auto authority = signing_authority(rules, cert);
    if (!authority) continue;
    std::string text = certificate_pem(cert) + certificate_pem(*authority);
    if (check_certificate_chain(rules, text, entry.names, entry.key, now_ms, entry.pending_key.has_value())) {
      chain = std::move(text);
      break;
    }
  }
  if (!chain) return false;
  // Without a pending key the key in use stays, so only the chain is replaced.
  if (!entry.pending_key) {
    QV_TRY(write_private_file(entry.certificate, *chain));
  } else {
    const fs::path folder = entry.certificate.parent_path();
    // Read before the first write, so an unreadable key leaves the files in place as they were.
    auto key_text = read_state_text(*entry.pending_key);
    if (!key_text) return fail(Error(key_text.error().text()).context("reading " + entry.pending_key->string()));
    // Key and chain go into one file in one write, so a reader of it gets the two together.
    QV_TRY(write_private_file(folder / "machine.pem", *key_text + *chain));
    // The new chain is staged beside the old one, x.crt becoming x.crt.new, so that after the key
    // has moved only a move is left for the certificate.
    const fs::path staged = fs::path(entry.certificate).replace_extension("crt.new");
    remove_quietly(staged);
    QV_TRY(write_private_file(staged, *chain));
    QV_TRY(move_private_file(*entry.pending_key, folder / "machine.key"));
    QV_TRY(move_private_file(staged, entry.certificate));
    const fs::path asked = folder / "machine.asked";
    // Records the names asked for, one to a line, not those granted, which may be fewer when a key
    // was pending.
    QV_TRY(write_private_file(asked, fmt::format("{}", fmt::join(entry.names, "\n"))));
  }
  machine_log().info("new certificate in {} names={}", entry.certificate.string(), fmt::join(entry.names, ", "));
  return true;
}

Result<MachineKey> make_machine_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written as unencrypted PKCS#8.
  if (!key || !bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return fail("making a key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the memory BIO, so it is copied out before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(len));
  // Reads the text back with the same reader that load_or_make_pending_key uses, so a key that
  // could not be loaded later fails here.
  auto public_key = mh::read_key_pem(pem);
  if (!public_key) return fail("making a key");
  return MachineKey{std::move(*public_key), std::move(pem)};
}

// Reuses the key on disk while it is readable, so that a certificate issued for an earlier request
// still matches. A missing or broken file is replaced by a new key.
Result<PendingKey> load_or_make_pending_key(const fs::path& folder) {
  const fs::path path = folder / "machine.key.new";
  if (auto text = read_state_text(path)) {
    if (auto key = mh::read_key_pem(*text)) return PendingKey{path, std::move(*key)};
  }
  auto made = make_machine_key();
  if (!made) return fail(std::move(made).error());
  remove_quietly(path);
  QV_TRY(write_private_file(path, made->pem));
  return PendingKey{path, std::move(made->key)};
}

MachineCertificateState read_machine_certificate(const fs::path& state_dir, const mesh::rules::Document& rules,
                                                 std::uint64_t now_ms) {
  MachineCertificateState state;
  state.on = rules.https.on;
  const fs::path folder = https_folder(state_dir);
  for (const auto& request : list_behind_requests(folder)) {
    // Stays empty when the chain file is missing or its first certificate cannot be read; the
    // request is listed all the same.
    std::optional<std::uint64_t> until;
    if (auto chain = read_state_text(folder / "behind" / (request.name + ".crt"))) {
      const auto blocks = certificate_blocks(*chain);
      if (blocks && !blocks->empty())
        if (auto facts = mh::certificate_names(blocks->front())) until = facts->not_after_ms;
    }
    state.behind.emplace_back(request.name, until);
  }
  auto text = read_state_text(folder / "machine.crt");
  // From here on, a missing or unreadable certificate returns the state without a held one, but
  // with the switch and the list above filled in.
  if (!text) return state;
  const auto blocks = certificate_blocks(*text);
  if (!blocks || blocks->empty()) return state;
  auto facts = mh::certificate_names(blocks->front());
  if (!facts) return state;
  state.certificate = MachineCertificateState::Held{folder / "machine.crt", folder / "machine.key", facts->names,
                                                    facts->not_after_ms};
  // Says whether the certificate holds right now, with no life margin, unlike
  // check_certificate_chain. An expired one, or one whose authority has left the rules, is still
  // reported as held.
  state.valid = now_ms < facts->not_after_ms && signing_authority(rules, blocks->front()).has_value();
  return state;
}

// ---- the front's certificate ----

struct Certs::CertifiedKey {
  X509Ptr leaf;
  STACK_OF(X509) * chain = nullptr;
  PkeyPtr key;
  // Frees the stack together with the certificates in it. The leaf is kept outside the stack and
  // has its own owner.
  ~CertifiedKey() { sk_X509_pop_free(chain, X509_free); }
};

namespace {

Result<std::shared_ptr<Certs::CertifiedKey>> parse_certified_key(const fs::path& path, const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Returning 0 makes an encrypted key fail to load; without a callback OpenSSL would ask for a
  // password on the terminal.
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  // Empties the thread's error queue, so that the text reported below comes from this read.
  ERR_clear_error();
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) return fail(Error(crypto::openssl_error_text("there is no key")).context("the machine's key"));
  const auto blocks = certificate_blocks(text);
  if (!blocks) return fail(Error("broken PEM text").context("the machine's certificate"));
  if (blocks->empty()) return fail("no certificate in " + path.string());
  auto out = std::make_shared<Certs::CertifiedKey>();
  out->chain = sk_X509_new_null();
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    // d2i_X509 moves the pointer it is given, hence a separate one.
    const unsigned char* p = (*blocks)[i].data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>((*blocks)[i].size())));
    if (!x) return fail(Error(crypto::openssl_error_text("a broken certificate")).context("the machine's certificate"));
    if (i == 0) {
      out->leaf = std::move(x);
    } else {
      // The stack takes over the released certificate, and the destructor above frees it.
      sk_X509_push(out->chain, x.release());
    }
  }
  // The first certificate must belong to the key; a file in another order, with the authority
  // first, is refused here.
  if (X509_check_private_key(out->leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("the machine's key cannot be used");
  }
  out->key = std::move(key);
  return out;
}

}  // namespace

// True means a pair is held that matches the file's time, false that the time could not be read
// and the pair was dropped. When reading or parsing fails, the earlier pair stays in use.
Result<bool> Certs::reload() {
  std::error_code ec;
  // Taken before the text is read: if the file is replaced in between, the older time is stored
  // and the next reload reads again.
  const auto time = fs::last_write_time(path_, ec);
  if (ec) {
    std::unique_lock lock(mutex_);
    current_.reset();
    return false;
  }
  {
    std::shared_lock lock(mutex_);
    if (current_ && current_->time == time) return true;
  }
  auto text = read_state_text(path_);
  if (!text) return fail(Error(text.error().text()).context("reading " + path_.string()));
  // Parsed without the lock, so handshakes are not held up; the lock is taken only for the swap.
  auto key = parse_certified_key(path_, *text);
  if (!key) return fail(std::move(key).error());
  std::unique_lock lock(mutex_);
  current_ = Held{time, std::move(*key)};
  return true;
}

// The caller shares ownership, so a pair in use survives a reload that replaces it.
std::shared_ptr<const Certs::CertifiedKey> Certs::current() const {
  std::shared_lock lock(mutex_);
  return current_ ? current_->key : nullptr;
}

namespace {

// The certificate for this handshake; without one the handshake fails.
int choose_certificate(SSL* ssl, void* arg) {
  const auto key = static_cast<const Certs*>(arg)->current();
  if (!key) return 0;
  // OpenSSL takes its own references, so the local pair may go on return. The last argument lets
  // it replace a pair already set.
  return SSL_use_cert_and_key(ssl, key->leaf.get(), key->key.get(), key->chain, 1) == 1 ? 1 : 0;
}

int choose_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                    unsigned int in_len, void*) {
  // ALPN lists put a length byte before each name, here 8 for http/1.1. A client that offers only
  // other protocols, such as h2, is refused with a fatal alert.
  static const unsigned char offered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, offered, sizeof offered, in, in_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_front_tls_config(std::shared_ptr<Certs> certs) {
  try {
    // The deleter holds certs because the callback below gets only a raw pointer; this keeps Certs
    // alive as long as the context.
    auto ctx =
        std::shared_ptr<boost::asio::ssl::context>(new boost::asio::ssl::context(boost::asio::ssl::context::tls_server),
                                                   [certs](boost::asio::ssl::context* c) { delete c; });
    SSL_CTX* native = ctx->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1)
      return fail(Error(crypto::openssl_error_text("refused")).context("the front's TLS"));
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_cb(native, choose_certificate, certs.get());
    SSL_CTX_set_alpn_select_cb(native, choose_protocol, nullptr);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return fail(Error(e.what()).context("the front's TLS"));
  }
}

}  // namespace quorvel::daemon::https
