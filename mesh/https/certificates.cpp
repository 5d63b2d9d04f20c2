/*
 * Makes, signs and reads the X.509 certificates of a network's HTTPS with OpenSSL.
 * make_network_authority yields a key and a self-signed certificate, and sign_machine_certificate
 * takes that pair to certify a machine's public key. The readers turn DER or PEM back into plain
 * values, all going through read_certificate for certificates. Helpers report failure by null,
 * false or empty bytes, and the public functions turn that into an Error with ssl_error, which
 * takes the cause from OpenSSL's error queue and then empties it.
 */
#include "mesh/https/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/openssl_handles.hpp"
#include "crypto/sha.hpp"
#include "mesh/rules/document.hpp"

namespace quorvel::mesh::https {

namespace {

// The free function is part of the handle's type, so each early return releases the object with
// the function that fits it.
template <auto F>
using Deleter = crypto::OpensslFree<F>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;

constexpr std::string_view authority_suffix = ".quorvel";
constexpr std::size_t key_id_bytes = 20;
// RFC 5280 allows serials of up to 20 bytes. Sixteen random bytes take at most 17 in DER, where a
// set top bit needs a leading zero byte.
constexpr std::size_t serial_bytes = 16;

// The first error OpenSSL queued, as the cause behind `words`.
Error ssl_error(std::string words) {
  const unsigned long code = ERR_get_error();
  std::string cause = "unknown failure";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    cause = buf;
  }
  // Empties the rest of the queue too, so that a later failure does not report a cause from this
  // one.
  ERR_clear_error();
  return Error(std::move(cause)).context(std::move(words));
}

// The first call only measures, the second writes. i2d_X509 moves the pointer it is given past the
// output, hence the separate `p`. Empty bytes mean failure.
ByteString der_of(X509* x) {
  const int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  ByteString out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

ByteString spki_of(X509_PUBKEY* pub) {
  const int len = i2d_X509_PUBKEY(pub, nullptr);
  if (len <= 0) return {};
  ByteString out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509_PUBKEY(pub, &p);
  return out;
}

// Hashes only the contents of the key's bit string, not the algorithm in front of it. The bits
// still belong to `pub`. A failure gives empty bytes, which add_key_id refuses.
ByteString key_id(X509_PUBKEY* pub) {
  const unsigned char* bits = nullptr;
  int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub) != 1 || len < 0) return {};
  const auto digest = crypto::sha256({bits, static_cast<std::size_t>(len)});
  return ByteString(digest.begin(), digest.begin() + key_id_bytes);
}

Result<X509Ptr> read_certificate(Der der) {
  if (der.empty()) return fail(Error("no bytes").context("reading a certificate"));
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return fail(ssl_error("reading a certificate"));
  // d2i_X509 stops at the end of the certificate and leaves `p` there. Without this test,
  // different byte strings could pass as the same certificate.
  if (p != der.data() + der.size()) return fail("a certificate has something after it");
  return x;
}

// Gives 0 for a time that is missing, unreadable or not after 1970. For an end time that means
// ended, since no `now_ms` is below 0. timegm reads the fields as UTC, whatever the local zone.
std::uint64_t time_ms(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  const std::time_t secs = timegm(&tm);
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs) * 1000;
}

Result<void> set_time(ASN1_TIME* t, std::uint64_t ms) {
  auto secs = certificate_time(ms);
  if (!secs) return fail(std::move(secs).error());
  if (!ASN1_TIME_set(t, static_cast<std::time_t>(*secs))) return fail(ssl_error("writing a time"));
  return {};
}

Result<void> random_serial(X509* x) {
  auto bytes = QV_TRY(crypto::random_array<serial_bytes>());
  // A zero first byte would leave 15 significant bytes.
  if (bytes[0] == 0) bytes[0] = 1;
  // BN_bin2bn reads the bytes as an unsigned number, so the serial is positive even with the top
  // bit set.
  BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return fail(ssl_error("writing the serial"));
  return {};
}

// The caller owns the result. After GENERAL_NAME_set0_value the string belongs to the name, so the
// two are freed separately only on the failure path, where either may be null.
GENERAL_NAME* dns_name(std::string_view name) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!s || !g || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(g);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  return g;
}

GENERAL_NAME* all_addresses(std::size_t bytes) {
  const std::vector<unsigned char> zeros(bytes, 0);
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!s || !g || !ASN1_OCTET_STRING_set(s, zeros.data(), static_cast<int>(zeros.size()))) {
    ASN1_OCTET_STRING_free(s);
    GENERAL_NAME_free(g);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, GEN_IPADD, s);
  return g;
}

// Takes over `base` whatever the outcome, so a caller can pass a fresh name straight in, even a
// null one from a failed allocation.
bool push_subtree(STACK_OF(GENERAL_SUBTREE) * list, GENERAL_NAME* base) {
  if (!base) return false;
  GENERAL_SUBTREE* st = GENERAL_SUBTREE_new();
  if (!st) {
    GENERAL_NAME_free(base);
    return false;
  }
  // GENERAL_SUBTREE_new already put an empty name here, which would leak if it were just
  // overwritten.
  GENERAL_NAME_free(st->base);
  st->base = base;
  if (!sk_GENERAL_SUBTREE_push(list, st)) {
    GENERAL_SUBTREE_free(st);
    return false;
  }
  return true;
}

// An extension from its OpenSSL configuration text (constant values only).
bool add_conf_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it was added.
  const bool added = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

bool add_key_id(X509* x, int nid, const ByteString& id) {
  // An identifier that could not be computed fails the certificate instead of being written as an
  // empty one.
  if (id.empty()) return false;
  if (nid == NID_subject_key_identifier) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    const bool ok = s && ASN1_OCTET_STRING_set(s, id.data(), static_cast<int>(id.size())) &&
                    X509_add1_ext_i2d(x, nid, s, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_OCTET_STRING_free(s);
    return ok;
  }
  // The authority's identifier is a structure, unlike the bare octet string above. Only its key id
  // is filled in, with no issuer name or serial.
  AUTHORITY_KEYID* ak = AUTHORITY_KEYID_new();
  if (!ak) return false;
  ak->keyid = ASN1_OCTET_STRING_new();
  const bool ok = ak->keyid && ASN1_OCTET_STRING_set(ak->keyid, id.data(), static_cast<int>(id.size())) &&
                  X509_add1_ext_i2d(x, nid, ak, 0, X509V3_ADD_DEFAULT) == 1;
  AUTHORITY_KEYID_free(ak);
  return ok;
}

// Position -1 appends the entry and set 0 puts it in a relative name of its own. The bytes are
// stored as given, so they must be UTF-8 already.
bool add_utf8(X509_NAME* name, int nid, const std::string& value) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// At most `max` code points of the text, without control characters
// (U+0000 to U+001F, U+007F to U+009F); bytes that are no UTF-8 are left out.
std::string printable_start(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte's top bits; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool sound = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; sound && k < len; ++k) sound = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!sound) {
      // Skips one byte only, so a good character behind a broken sequence survives: from 0xC3 'A'
      // the 'A' is kept.
      ++i;
      continue;
    }
    // Masks off the length bits of the lead byte. For 0xC3 0xA9 the mask is 0x1F, leaving 3, and
    // the next step gives 3 * 64 + 41 = 233, U+00E9. It counts as one towards `max`, though it
    // adds two bytes.
    std::uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

// Wants exactly one non-empty label before the suffix: "a.quorvel" passes, while ".quorvel" and
// "a.b.quorvel" do not.
bool is_authority_name(std::string_view name) {
  if (name.size() <= authority_suffix.size()) return false;
  if (name.substr(name.size() - authority_suffix.size()) != authority_suffix) return false;
  return name.substr(0, name.size() - authority_suffix.size()).find('.') == std::string_view::npos;
}

// Has to come last: the signature covers the fields and extensions, so a change made afterwards
// would not verify.
Result<ByteString> signed_der(X509* x, EVP_PKEY* key, std::string_view words) {
  if (X509_sign(x, key, EVP_sha256()) <= 0) return fail(ssl_error(std::string(words)));
  ByteString der = der_of(x);
  if (der.empty()) return fail(ssl_error(std::string(words)));
  return der;
}

DistinguishedName name_of(const X509_NAME* name) {
  DistinguishedName out;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // Entries with the same set number form one relative name. Set numbers 0, 0, 1 give two
    // groups, of two attributes and of one.
    if (out.rdns.empty() || set != last_set) out.rdns.emplace_back();
    last_set = set;
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    NameAttribute a;
    a.type.assign(OBJ_get0_data(type), OBJ_get0_data(type) + OBJ_length(type));
    a.tag = ASN1_STRING_type(value);
    a.value.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    out.rdns.back().push_back(std::move(a));
  }
  // Keeps the encoded name beside the parsed one; same_name looks only at the parsed form, while
  // issued_by compares both.
  const int len = i2d_X509_NAME(name, nullptr);
  if (len > 0) {
    out.der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.der.data();
    i2d_X509_NAME(name, &p);
  }
  return out;
}

std::vector<std::string> dns_names_of(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    // Takes the length from the string object instead of looking for a terminator, so a zero byte
    // inside a name stays visible in the result.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

}  // namespace

Result<std::int64_t> certificate_time(std::uint64_t ms) {
  // Milliseconds are cut off, not rounded: 1999 becomes 1. The limit also keeps the result far
  // inside the signed range.
  if (ms > last_writable_ms) return fail("a time that cannot be written");
  return static_cast<std::int64_t>(ms / 1000);
}

Result<NetworkAuthority> make_network_authority(std::string_view network_name, std::span<const std::string> names,
                                                std::uint64_t now_ms) {
  // An empty list is refused here, which is what makes names[0] valid further down.
  bool allowed = !names.empty();
  for (const auto& n : names) allowed = allowed && is_authority_name(n);
  if (!allowed) return fail("an authority allows only the network's domains below .quorvel");

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(ssl_error("making the authority's key"));

  X509Ptr x(X509_new());
  if (!x) return fail(ssl_error("signing the authority"));
  const std::string cn = fmt::format("Quorvel {} {}", printable_start(network_name, max_cn_name_chars), names[0]);
  NamePtr subject(X509_NAME_new());
  if (!subject || !add_utf8(subject.get(), NID_commonName, cn) ||
      !add_utf8(subject.get(), NID_organizationName, "Quorvel"))
    return fail(ssl_error("signing the authority"));
  // Version is stored one lower than it is called: 2 means X.509 v3, which extensions need.
  // Subject and issuer are the same name because the certificate is self-signed.
  if (!X509_set_version(x.get(), 2) || !X509_set_subject_name(x.get(), subject.get()) ||
      !X509_set_issuer_name(x.get(), subject.get()) || !X509_set_pubkey(x.get(), key.get()))
    return fail(ssl_error("signing the authority"));
  if (auto serial = random_serial(x.get()); !serial)
    return fail(std::move(serial).error().context("signing the authority"));
  // Stops at 0 instead of wrapping: a clock at 50,000,000 ms is less than the day of 86,400,000 ms
  // to go back.
  const std::uint64_t from = now_ms > authority_back_ms ? now_ms - authority_back_ms : 0;
  QV_TRY(set_time(X509_getm_notBefore(x.get()), from));
  // An end past last_writable_ms makes set_time fail, and with it the whole call.
  QV_TRY(set_time(X509_getm_notAfter(x.get()), rules::add_saturating(now_ms, authority_life_ms)));

  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  bool built = nc != nullptr;
  if (built) {
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
    built = nc->permittedSubtrees && nc->excludedSubtrees;
  }
  // Once `built` is false nothing more is allocated or pushed, and the code still reaches the
  // single NAME_CONSTRAINTS_free below, which also frees the names pushed so far.
  for (const auto& n : names) built = built && push_subtree(nc->permittedSubtrees, dns_name(n));
  // Permitting DNS names restricts only DNS names. Without these two ranges the authority could
  // still vouch for IP addresses.
  built = built && push_subtree(nc->excludedSubtrees, all_addresses(8)) &&
          push_subtree(nc->excludedSubtrees, all_addresses(32));
  built = built && X509_add1_ext_i2d(x.get(), NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT) == 1;
  NAME_CONSTRAINTS_free(nc);
  // Path length 0 lets the authority sign machines but no further authority below it. The key
  // identifier is read from the certificate, so the public key must be set before this.
  built = built && add_conf_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
          add_conf_ext(x.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
          add_key_id(x.get(), NID_subject_key_identifier, key_id(X509_get_X509_PUBKEY(x.get())));
  if (!built) return fail(ssl_error("signing the authority"));
  auto cert = signed_der(x.get(), key.get(), "signing the authority");
  if (!cert) return fail(std::move(cert).error());

  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM holds the private key unencrypted and whoever stores it must
  // restrict access.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(ssl_error("making the authority's key"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied before `bio` is released on
  // return.
  return NetworkAuthority{std::string(data, static_cast<std::size_t>(len)), std::move(*cert)};
}

Result<ByteString> sign_machine_certificate(std::string_view authority_key_pem, Der authority_cert,
                                            std::span<const std::string> names, Der machine_key,
                                            std::uint64_t now_ms) {
  BioPtr key_bio(BIO_new_mem_buf(authority_key_pem.data(), static_cast<int>(authority_key_pem.size())));
  // Answers with an empty password; without a callback OpenSSL would prompt on the terminal for an
  // encrypted key and block the program.
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) return fail(ssl_error("reading the authority's key"));

  auto ca = read_certificate(authority_cert);
  if (!ca) return fail(std::move(ca).error().context("reading the authority"));
  int critical = 0;
  void* usage = X509_get_ext_d2i(ca->get(), NID_key_usage, &critical, nullptr);
  ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(usage));
  // With a null result, -1 means the extension is absent, which is accepted. Another value means
  // it is there twice or does not decode, and such an authority is refused. Only the pointer's
  // being null matters here, as its object is freed already.
  if (!usage && critical != -1) return fail(Error("its key usage cannot be read").context("reading the authority"));
  const ASN1_OCTET_STRING* ca_id = X509_get0_subject_key_id(ca->get());
  ByteString authority_id = ca_id ? ByteString(ASN1_STRING_get0_data(ca_id), ASN1_STRING_get0_data(ca_id) +
                                                                                 ASN1_STRING_length(ca_id))
                                  : ByteString{};
  // Prefers the identifier the authority's certificate states, since clients match the two when
  // they build a chain. Only without one is it computed from the key, the same way key_id does for
  // a new authority.
  if (authority_id.empty()) {
    X509_PUBKEY* pub = nullptr;
    if (X509_PUBKEY_set(&pub, key.get()) == 1) authority_id = key_id(pub);
    X509_PUBKEY_free(pub);
  }

  const unsigned char* p = machine_key.data();
  KeyPtr machine(machine_key.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(machine_key.size())));
  if (!machine) return fail(ssl_error("reading the machine's key"));

  GENERAL_NAMES* alt = sk_GENERAL_NAME_new_null();
  std::optional<Error> bad_name;
  for (const auto& n : names) {
    for (char c : n)
      if (static_cast<unsigned char>(c) >= 0x80)
        bad_name = Error(fmt::format("{} is not ASCII", n)).context("the names");
    // A pushed name belongs to the list; one that was not pushed is freed in the branch below. A
    // name with a byte from 0x80 up is never built, as an IA5String holds ASCII only.
    GENERAL_NAME* g = bad_name ? nullptr : dns_name(n);
    if (!g || !sk_GENERAL_NAME_push(alt, g)) {
      GENERAL_NAME_free(g);
      if (!bad_name) bad_name = ssl_error("the names");
      break;
    }
  }
  // The list gets its owner only here, so the loop leaves with `break`: a return from inside it
  // would leak the list.
  std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>> alt_names(alt);
  if (bad_name) return fail(std::move(*bad_name));

  X509Ptr x(X509_new());
  NamePtr subject(X509_NAME_new());
  // The first name becomes the common name, so the order of `names` matters. The issuer is copied
  // from the authority's subject, whose exact encoding issued_by compares.
  bool built = x && subject && add_utf8(subject.get(), NID_commonName, names.empty() ? std::string() : names[0]) &&
               X509_set_version(x.get(), 2) && X509_set_subject_name(x.get(), subject.get()) &&
               X509_set_issuer_name(x.get(), X509_get_subject_name(ca->get())) &&
               X509_set_pubkey(x.get(), machine.get());
  if (!built) return fail(ssl_error("signing the certificate"));
  if (auto serial = random_serial(x.get()); !serial)
    return fail(std::move(serial).error().context("signing the certificate"));
  const std::uint64_t from = now_ms > machine_back_ms ? now_ms - machine_back_ms : 0;
  QV_TRY(set_time(X509_getm_notBefore(x.get()), from));
  QV_TRY(set_time(X509_getm_notAfter(x.get()), rules::add_saturating(now_ms, machine_life_ms)));
  // Without names the extension is left out instead of being written empty. The chain stops at the
  // first failure, and no partly built certificate is signed.
  built = (names.empty() ||
           X509_add1_ext_i2d(x.get(), NID_subject_alt_name, alt_names.get(), 0, X509V3_ADD_DEFAULT) == 1) &&
          add_conf_ext(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
          add_conf_ext(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
          add_conf_ext(x.get(), NID_ext_key_usage, "serverAuth") &&
          add_key_id(x.get(), NID_authority_key_identifier, authority_id) &&
          add_key_id(x.get(), NID_subject_key_identifier, key_id(X509_get_X509_PUBKEY(x.get())));
  if (!built) return fail(ssl_error("signing the certificate"));
  return signed_der(x.get(), key.get(), "signing the certificate");
}

Result<CertificateFacts> certificate_names(Der der) {
  auto x = read_certificate(der);
  if (!x) return fail(std::move(x).error());
  CertificateFacts facts;
  int critical = 0;
  if (auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x->get(), NID_subject_alt_name, &critical, nullptr))) {
    facts.names = dns_names_of(alt);
    GENERAL_NAMES_free(alt);
  }
  if (auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x->get(), NID_name_constraints, &critical, nullptr))) {
    // A null permitted list has the count -1 in OpenSSL, so constraints that only exclude give no
    // allowed names.
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
      if (g->type == GEN_DNS)
        facts.allowed.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                   ASN1_STRING_length(g->d.dNSName));
    }
    NAME_CONSTRAINTS_free(nc);
  }
  // Same encoding as read_key_pem returns, so a certificate and a private key can be matched by
  // comparing bytes.
  facts.key = spki_of(X509_get_X509_PUBKEY(x->get()));
  facts.not_before_ms = time_ms(X509_get0_notBefore(x->get()));
  facts.not_after_ms = time_ms(X509_get0_notAfter(x->get()));
  return facts;
}

// Only takes the certificate apart; neither signature nor times are checked. What the get0 calls
// return still belongs to `x`, so all of it is copied into the result.
Result<ParsedCertificate> parse_certificate(Der der) {
  auto x = read_certificate(der);
  if (!x) return fail(std::move(x).error());
  ParsedCertificate out;
  out.issuer = name_of(X509_get_issuer_name(x->get()));
  out.subject = name_of(X509_get_subject_name(x->get()));
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x->get());
  if (sig) out.signature.assign(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
  if (alg) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    char text[128];
    // The 1 asks for numbers instead of OpenSSL's names, so ECDSA with SHA-256 reads
    // "1.2.840.10045.4.3.2". The text stays empty if this fails.
    if (oid && OBJ_obj2txt(text, sizeof text, oid, 1) > 0) out.signature_algorithm = text;
  }
  out.public_key = spki_of(X509_get_X509_PUBKEY(x->get()));
  return out;
}

bool same_name(const DistinguishedName& a, const DistinguishedName& b) { return a.rdns == b.rdns; }

// A certificate that cannot be read gives false, not an error. Names are compared first, so the
// signature is checked only for a plausible issuer.
bool issued_by(Der cert, Der authority) {
  auto c = read_certificate(cert);
  auto a = read_certificate(authority);
  if (!c || !a) return false;
  const DistinguishedName issuer = name_of(X509_get_issuer_name(c->get()));
  const DistinguishedName subject = name_of(X509_get_subject_name(a->get()));
  if (!same_name(issuer, subject) || issuer.der != subject.der) return false;
  EVP_PKEY* key = X509_get0_pubkey(a->get());
  const bool verified = key && X509_verify(c->get(), key) == 1;
  // A signature that does not match may leave errors queued, and the next ssl_error would report
  // them as its own cause.
  ERR_clear_error();
  return verified;
}

Result<ByteString> read_key_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) return fail(ssl_error("reading a key"));
  // Writes only the public half, which is derived from the private key, so the result may be
  // compared and passed on without exposing the secret.
  const int len = i2d_PUBKEY(key.get(), nullptr);
  if (len <= 0) return fail(ssl_error("reading a key"));
  ByteString out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key.get(), &p);
  return out;
}

}  // namespace quorvel::mesh::https
