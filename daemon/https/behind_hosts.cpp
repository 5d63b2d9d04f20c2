/*
 * Stores, removes and lists certificate requests for hosts behind this machine, one PEM file for
 * each name. One parser takes the public key and the DNS names out of a request: before it is
 * stored, so that a wrong one is refused at once, and again on listing, so that the files are the
 * only state. Storing and removing both build the file name from the normalised name and so agree
 * on the file.
 */
#include "daemon/https/behind_hosts.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "crypto/openssl_handles.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/state_files.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::daemon::https {
namespace fs = std::filesystem;

namespace {

const Logger& machine_log() {
  static const Logger l = log_for("quorvel_mesh::https::machine");
  return l;
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// The extensions come as a stack this code owns; both the stack and the extensions in it have to
// be freed.
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

fs::path behind_folder(const fs::path& state_dir) { return https_folder(state_dir) / "behind"; }

}  // namespace

Result<CertificateRequest> read_certificate_request(std::string_view pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
  if (!request) return fail(Error(crypto::openssl_error_text("no request")).context("reading the certificate request"));
  CertificateRequest out;
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  const int len = key ? i2d_PUBKEY(key, nullptr) : 0;
  if (len <= 0) return fail(Error(crypto::openssl_error_text("no key")).context("reading the certificate request"));
  out.key.resize(static_cast<std::size_t>(len));
  // The first i2d_PUBKEY call only measured the key. This one writes it and moves the pointer it
  // is given past the end, hence the separate `p`.
  unsigned char* p = out.key.data();
  i2d_PUBKEY(key, &p);
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(X509_REQ_get_extensions(request.get()));
  // The lookup above may leave entries in OpenSSL's error queue; left there, they could show up in
  // the text of a later, unrelated error.
  ERR_clear_error();
  if (extensions) {
    // Null when the request has no such extension. The loop is then skipped and `names` stays
    // empty, which is no error here.
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      out.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
  }
  return out;
}

Result<fs::path> add_behind_request(const fs::path& state_dir, std::string_view name, std::string_view request) {
  auto normal = proto::dns::normalize_dns_name(name);
  if (!normal) return fail(std::move(normal).error());
  auto read = read_certificate_request(request);
  if (!read) return fail(std::move(read).error());
  // Nothing is written for a request that lacks the name: one for a.lan and b.lan, handed in as
  // c.lan, gives "the request is for a.lan, b.lan, not c.lan".
  if (std::find(read->names.begin(), read->names.end(), *normal) == read->names.end())
    return fail(fmt::format("the request is for {}, not {}", fmt::join(read->names, ", "), *normal));
  const fs::path folder = behind_folder(state_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + folder.string()));
  QV_TRY(write_state_file(folder / (*normal + ".csr"), request));
  return folder / (*normal + ".crt");
}

Result<void> remove_behind_request(const fs::path& state_dir, std::string_view name) {
  auto normal = proto::dns::normalize_dns_name(name);
  if (!normal) return fail(std::move(normal).error());
  const fs::path request = behind_folder(state_dir) / (*normal + ".csr");
  std::error_code ec;
  if (!fs::exists(request, ec)) return fail(fmt::format("nothing was asked for {}", *normal));
  fs::remove(request, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  // The chain may not have been written yet, so the outcome of this removal doesn't change the
  // result.
  fs::remove(behind_folder(state_dir) / (*normal + ".crt"), ec);
  return {};
}

std::vector<BehindRequest> list_behind_requests(const fs::path& https_folder) {
  std::vector<BehindRequest> out;
  std::error_code ec;
  // A folder that is missing or can't be opened sets `ec` and gives an empty list; an error midway
  // ends the loop with the requests read so far.
  for (fs::directory_iterator it(https_folder / "behind", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(".csr")) continue;
    auto text = read_state_text(it->path());
    auto request = text ? read_certificate_request(*text) : Result<CertificateRequest>(fail(text.error()));
    if (!request) {
      machine_log().warn("{}: {}", it->path().string(), request.error().text());
      continue;
    }
    // Cuts the four characters of ".csr": nas.lan.csr gives nas.lan.
    out.push_back(BehindRequest{file.substr(0, file.size() - 4), std::move(request->names), std::move(request->key)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace quorvel::daemon::https
