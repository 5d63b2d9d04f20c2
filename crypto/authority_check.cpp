/*
 * Judges one DER certificate against the rules for a network's HTTPS authority, and looks for a
 * given certificate in the system's anchor folders. check_authority_certificate goes through size,
 * parsing, basic constraints, name constraints, subject and serial in turn. The first rule that
 * fails decides the error text, and the result is filled only after all have passed.
 * authority_in_system_store repeats none of these checks; it compares bytes.
 */
#include "crypto/authority_check.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"

namespace quorvel::crypto {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NcFree {
  void operator()(NAME_CONSTRAINTS* n) const { NAME_CONSTRAINTS_free(n); }
};
struct BcFree {
  void operator()(BASIC_CONSTRAINTS* b) const { BASIC_CONSTRAINTS_free(b); }
};

constexpr std::string_view top_suffix = ".quorvel";
constexpr std::size_t min_serial_bytes = 16;
constexpr std::size_t max_serial_bytes = 20;

// The size test uses <= so that a bare ".quorvel" with no label fails. A dot is not among the
// permitted characters, so "shop.quorvel" passes while "a.shop.quorvel" and "Shop.quorvel" do not.
bool is_network_domain(std::string_view name) {
  if (name.size() <= top_suffix.size() || name.substr(name.size() - top_suffix.size()) != top_suffix) return false;
  for (char c : name.substr(0, name.size() - top_suffix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string text_of(const ASN1_STRING* s) {
  const int len = ASN1_STRING_length(s);
  if (len <= 0) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(len));
}

// An IP entry in name constraints is an address followed by its mask: 4 + 4 bytes for IPv4, 16 +
// 16 for IPv6. A mask of zeros matches every address, so all zero bytes cover the whole family.
bool all_zero_address(const GENERAL_NAME* g, int bytes) {
  if (g->type != GEN_IPADD || ASN1_STRING_length(g->d.iPAddress) != bytes) return false;
  const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
  return std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
}

// "CN=...,O=..." with the values as written.
std::string subject_text(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    out = fmt::format("{}{}{}={}", out, out.empty() ? "" : ",", sn ? sn : "?", text_of(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

Result<std::vector<std::string>> check_name_constraints(X509* x) {
  std::optional<std::vector<std::string>> found;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_name_constraints) continue;
    std::unique_ptr<NAME_CONSTRAINTS, NcFree> nc(static_cast<NAME_CONSTRAINTS*>(X509V3_EXT_d2i(ext)));
    if (!nc) continue;
    if (!X509_EXTENSION_get_critical(ext)) return fail("the name constraints must be critical");
    if (found) return fail("it has name constraints twice");
    if (!nc->permittedSubtrees || sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) == 0) return fail("it allows no names");
    std::vector<std::string> names;
    for (int k = 0; k < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, k)->base;
      if (g->type != GEN_DNS || !is_network_domain(text_of(g->d.dNSName)))
        return fail("it may only allow the network's names below .quorvel");
      names.push_back(text_of(g->d.dNSName));
    }
    bool v4 = false, v6 = false;
    // The excluded list may be absent, which leaves both flags false and is refused. Entries of
    // other kinds are passed over, and the two needed ones may stand in any order.
    for (int k = 0; nc->excludedSubtrees && k < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, k)->base;
      v4 = v4 || all_zero_address(g, 8);
      v6 = v6 || all_zero_address(g, 32);
    }
    if (!v4 || !v6) return fail("it must exclude all IP addresses");
    found = std::move(names);
  }
  if (!found) return fail("it has no name constraints");
  return std::move(*found);
}

Result<void> check_basic_constraints(X509* x) {
  int count = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, BcFree> bc;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_basic_constraints) continue;
    ++count;
    bc.reset(static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext)));
  }
  // bc holds the last extension seen, which is the only one when count is 1. count also rises for
  // one that does not decode; bc is then null and the certificate is refused.
  if (count != 1 || !bc || !bc->ca) return fail("not an authority");
  // A missing path length means no limit in X.509, so it is refused just like 1 or more.
  if (!bc->pathlen || ASN1_INTEGER_get(bc->pathlen) != 0) return fail("it may sign other authorities");
  return {};
}

}  // namespace

Result<CheckedAuthority> check_authority_certificate(std::span<const std::uint8_t> der,
                                                     std::optional<std::span<const std::string>> domains) {
  if (der.size() > max_authority_bytes) return fail("the certificate is too large");
  if (der.empty()) return fail("not a certificate");
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it has read, so p reaches the end of der only when the
  // certificate fills it. The check for trailing bytes relies on this.
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Failed parsing leaves entries in OpenSSL's per-thread error queue, where a later call's error
  // check could take them for its own.
  ERR_clear_error();
  if (!x) return fail("not a certificate");
  if (p != der.data() + der.size()) return fail("something follows the certificate");
  QV_TRY(check_basic_constraints(x.get()));
  auto names = check_name_constraints(x.get());
  ERR_clear_error();
  if (!names) return fail(std::move(names).error());
  // An empty list is not the same as none: it refuses every certificate, since names has at least
  // one entry here.
  if (domains)
    for (const auto& n : *names)
      if (std::find(domains->begin(), domains->end(), n) == domains->end())
        return fail(fmt::format("it allows {}, which is not this network's domain", n));
  if (subject_text(X509_get_subject_name(x.get())).find("Quorvel") == std::string::npos)
    return fail("it is not one of Quorvel's");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  const unsigned char* s = ASN1_STRING_get0_data(serial);
  // Leading zero bytes do not count: a zero followed by 15 significant bytes has length 15 and is
  // refused.
  std::size_t len = static_cast<std::size_t>(ASN1_STRING_length(serial));
  while (len > 0 && *s == 0) ++s, --len;
  if (len < min_serial_bytes || len > max_serial_bytes) return fail("its serial number must have 16 to 20 bytes");
  CheckedAuthority out;
  out.serial = to_hex({s, len});
  out.thumbprint = to_hex(sha1(der));
  out.names = std::move(*names);
  return out;
}

std::vector<AnchorStore> system_anchor_stores() {
  return {{"/usr/local/share/ca-certificates", "update-ca-certificates", {}},
          {"/etc/pki/ca-trust/source/anchors", "update-ca-trust", {"extract"}},
          {"/etc/ca-certificates/trust-source/anchors", "trust", {"extract-compat"}}};
}

std::vector<std::filesystem::path> system_anchor_folders() {
  std::vector<std::filesystem::path> out;
  for (const auto& store : system_anchor_stores()) out.push_back(store.folder);
  return out;
}

bool authority_in_system_store(std::span<const std::uint8_t> der, const std::vector<std::filesystem::path>& folders) {
  namespace fs = std::filesystem;
  for (const auto& folder : folders) {
    std::error_code ec;
    // With an error code, a folder that does not exist on this kind of Linux sets ec instead of
    // throwing, and the next one is tried.
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.size() < 8 || !name.starts_with("quorvel-") || !name.ends_with(".crt")) continue;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
      char* pem_name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      const bool read = bio && PEM_read_bio(bio, &pem_name, &header, &data, &len) == 1;
      // The sizes are compared first because std::equal reads der.size() bytes of data. This has
      // to happen before data is freed below.
      const bool same = read && static_cast<std::size_t>(len) == der.size() && std::equal(der.begin(), der.end(), data);
      OPENSSL_free(pem_name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      BIO_free(bio);
      ERR_clear_error();
      if (same) return true;
    }
  }
  return false;
}

}  // namespace quorvel::crypto
