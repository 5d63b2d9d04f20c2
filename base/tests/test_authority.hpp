#pragma once
// A certificate authority of one test's own, with a server certificate it
// signed, for the TLS servers that tests start (trace and mail servers, DNS
// over TLS, identity providers, relays). The files are made with openssl.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/tests/programs.hpp"

namespace quorvel::testing {

struct TestAuthority {
  std::filesystem::path ca;          // ca.pem, what clients trust
  std::filesystem::path ca_key;      // ca.key
  std::filesystem::path server;      // server.pem, signed by the authority
  std::filesystem::path server_key;  // server.key
};

// Makes the files in `dir`: P-256 keys, valid two days, the server's
// certificate for the common name `name` and the subjectAltName
// `alt_names` ("DNS:localhost,IP:127.0.0.1"). Throws when openssl fails.
inline TestAuthority make_test_authority(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& alt_names) {
  require_program("openssl", "openssl");
  const TestAuthority files{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  const auto csr = dir / "server.csr";
  const auto ext = dir / "server.ext";
  std::ofstream(ext) << "subjectAltName=" << alt_names << "\n";
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto openssl = [&](std::vector<std::string> args) {
    auto out = run_command_unchecked(Command{"openssl", std::move(args)});
    if (!out || out->status != 0)
      throw std::runtime_error("openssl could not make the test authority: " + (out ? out->err : out.error().text()));
  };
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), key.begin(), key.end());
  ca.insert(ca.end(), {"-keyout", files.ca_key.string(), "-out", files.ca.string(), "-days", "2", "-subj",
                       "/CN=quorvel-test-authority"});
  openssl(std::move(ca));
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(), {"-keyout", files.server_key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  openssl(std::move(request));
  openssl({"x509", "-req", "-in", csr.string(), "-CA", files.ca.string(), "-CAkey", files.ca_key.string(),
           "-CAcreateserial", "-out", files.server.string(), "-days", "2", "-extfile", ext.string()});
  return files;
}

}  // namespace quorvel::testing
