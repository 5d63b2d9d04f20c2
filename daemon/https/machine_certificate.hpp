#pragma once
// The machine's side of its HTTPS certificate, in <state>/https:
//
//   machine.key       the key of the installed certificate (PKCS#8 PEM, LF)
//   machine.crt       the chain: the machine's certificate, then the
//                     authority's (PEM, CRLF)
//   machine.pem       the key's text followed by the chain; the front serves it
//   machine.key.new   the key of the outstanding ask; it survives restarts
//   machine.asked     the names of the ask last installed, one a line
//
// The key never leaves the machine: an ask carries only its public half.
// Installation renames each file into place, so that a reader in another
// process always sees whole files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"
#include "proto/signed_rules.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvel {
class Logger;
}

namespace quorvel::daemon::https {

using proto::ByteString;

// The log of the machine's certificate task and of its HTTPS front,
// "quorveld::https".
const Logger& https_log();

inline constexpr std::uint64_t life_margin_ms = 2'592'000'000;  // 30 days

std::filesystem::path https_folder(const std::filesystem::path& state_dir);
// Made with its parents, mode 0777 less the umask. Error "creating {folder}".
Result<std::filesystem::path> make_https_folder(const std::filesystem::path& state_dir);

// One ask: the names, the public key (DER SubjectPublicKeyInfo) the
// certificate is for, where the chain goes, and for the machine itself the
// pending key file.
struct AskEntry {
  std::vector<std::string> names;
  ByteString key;
  std::filesystem::path certificate;
  std::optional<std::filesystem::path> pending_key;
};

struct ChainSummary {
  std::vector<std::string> names;
  std::uint64_t until_ms = 0;
  ByteString key;
};

// The chain's leaf fits the names (exactly, or with `subset` a non-empty part
// of them), carries `key` when given, has more than 30 days left and was
// signed by one of the network's authorities.
std::optional<ChainSummary> check_certificate_chain(const mesh::rules::Document& rules, std::string_view chain,
                                                    std::span<const std::string> names,
                                                    const std::optional<ByteString>& key, std::uint64_t now_ms,
                                                    bool subset);

// Installs the first of `certs` that fits the entry. False: none did and
// nothing was written.
Result<bool> load_machine_certificate(const mesh::rules::Document& rules, const AskEntry& entry,
                                      std::span<const ByteString> certs, std::uint64_t now_ms);

struct PendingKey {
  std::filesystem::path path;
  ByteString key;
};
// The key of machine.key.new, made (and written) when there is none that reads.
Result<PendingKey> load_or_make_pending_key(const std::filesystem::path& folder);

struct MachineKey {
  ByteString key;
  std::string pem;
};
// ECDSA P-256. Error "making a key".
Result<MachineKey> make_machine_key();
// One CERTIFICATE block, lines of 64 characters ending in CRLF.
std::string certificate_pem(std::span<const std::uint8_t> der);
// The DER certificates of every CERTIFICATE block, in order; none when the
// text has something else that does not parse.
std::optional<std::vector<ByteString>> certificate_blocks(std::string_view text);

struct MachineCertificateState {
  bool on = false;
  struct Held {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::vector<std::string> names;
    std::uint64_t until_ms = 0;
  };
  std::optional<Held> certificate;
  bool valid = false;
  // Each stored request of a host behind the machine, by name, with the end
  // of its certificate when one is there.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> behind;
};
MachineCertificateState read_machine_certificate(const std::filesystem::path& state_dir,
                                                 const mesh::rules::Document& rules, std::uint64_t now_ms);

// The certificate the front presents: the chain and key of machine.pem,
// loaded again only when the file's modification time changes. Every
// handshake takes the one held now, whatever name it asks for.
class Certs {
 public:
  explicit Certs(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // The chain and the signing key of one load of the file.
  struct CertifiedKey;

  // True: a certificate is held. False: there is no file (and nothing is
  // held any more). A file that does not load leaves the one held before.
  Result<bool> reload();
  // The certificate held now, or null. Shared, so that a handshake that
  // took it keeps it while a new one comes.
  std::shared_ptr<const CertifiedKey> current() const;

 private:
  struct Held {
    std::filesystem::file_time_type time;
    std::shared_ptr<const CertifiedKey> key;
  };
  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::optional<Held> current_;
};

// A TLS server context for the front: TLS 1.2 and 1.3, no client
// certificates, ALPN "http/1.1" only, and the certificate of `certs` chosen
// for every handshake.
// The context keeps `certs` alive.
Result<std::shared_ptr<boost::asio::ssl::context>> make_front_tls_config(std::shared_ptr<Certs> certs);

}  // namespace quorvel::daemon::https
