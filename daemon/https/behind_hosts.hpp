#pragma once
// Certificates for hosts in a network behind this machine (a storage box, a
// printer): the host's administrator makes a certificate request there and
// hands it to `quorveld https ask`; its key never comes here. The running
// daemon asks for a certificate for each stored request whose name is a
// record of the network that leads behind this machine, and writes the
// chain beside the request:
//
//   <state>/https/behind/<name>.csr   the request as handed in (PEM PKCS#10)
//   <state>/https/behind/<name>.crt   the chain: the host's, then the authority's

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::daemon::https {

struct BehindRequest {
  std::string name;
  // The DNS names of the request's subject alternative names, in order.
  std::vector<std::string> names;
  // DER SubjectPublicKeyInfo.
  proto::ByteString key;
};

struct CertificateRequest {
  std::vector<std::string> names;
  proto::ByteString key;
};
// Error "reading the certificate request".
Result<CertificateRequest> read_certificate_request(std::string_view pem);

// The path where the certificate will be. Errors: the name's check, "reading
// the certificate request: ...", "the request is for {names}, not {name}",
// "creating {folder}", "writing {file}".
Result<std::filesystem::path> add_behind_request(const std::filesystem::path& state_dir, std::string_view name,
                                                 std::string_view request);
// Error "nothing was asked for {name}" when there is no request.
Result<void> remove_behind_request(const std::filesystem::path& state_dir, std::string_view name);
// By name; requests that do not read are logged and left out.
std::vector<BehindRequest> list_behind_requests(const std::filesystem::path& https_folder);

}  // namespace quorvel::daemon::https
