#pragma once
// The X.509 certificates of a network's HTTPS (DER, through OpenSSL):
//
//   authority   self-signed, ECDSA P-256 with SHA-256; subject
//               CN="Quorvel {network name} {first domain}", O="Quorvel"
//               (UTF8String, one attribute a set); valid from a day before
//               it is made for 1825 days; basic constraints (critical) CA,
//               path length 0; key usage (critical) certificate and CRL
//               signing, digital signature; name constraints (critical)
//               permitting exactly the network's domains and excluding all
//               IPv4 and IPv6 addresses; a subject key identifier
//   machine     signed by an authority; issuer = the authority's subject;
//               subject CN = the first name; the machine's own public key;
//               valid from an hour before for 60 days; the names as DNS
//               subject-alternative names; CA false (critical); key usage
//               (critical) digital signature, key encipherment; extended key
//               usage server authentication; authority and subject key
//               identifiers
//
// Key identifiers are the first 160 bits of the SHA-256 digest of the public
// key's bits, for authorities and machines alike.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::https {

using proto::ByteString;
using Der = std::span<const std::uint8_t>;

inline constexpr std::uint64_t authority_back_ms = 86'400'000;
inline constexpr std::uint64_t authority_life_ms = 157'680'000'000;
inline constexpr std::uint64_t machine_back_ms = 3'600'000;
inline constexpr std::uint64_t machine_life_ms = 5'184'000'000;
// 9999-12-31 23:59:59.999 UTC, the last time a certificate can carry.
inline constexpr std::uint64_t last_writable_ms = 253'402'300'799'999;
inline constexpr std::size_t max_cn_name_chars = 48;

struct NetworkAuthority {
  // PKCS#8 PEM, lines of 64 characters.
  std::string key_pem;
  ByteString cert;
};

// `names`: the domains the authority allows, each one label and ".quorvel".
Result<NetworkAuthority> make_network_authority(std::string_view network_name, std::span<const std::string> names,
                                                std::uint64_t now_ms);

// `machine_key`: the DER SubjectPublicKeyInfo of a Want. The caller has
// reviewed the ask that the names come from.
Result<ByteString> sign_machine_certificate(std::string_view authority_key_pem, Der authority_cert,
                                            std::span<const std::string> names, Der machine_key,
                                            std::uint64_t now_ms);

struct CertificateFacts {
  // DNS names of the subject-alternative names.
  std::vector<std::string> names;
  // The SubjectPublicKeyInfo.
  ByteString key;
  // DNS names that the name constraints permit.
  std::vector<std::string> allowed;
  std::uint64_t not_before_ms = 0;
  std::uint64_t not_after_ms = 0;
};

// An extension present twice, or one that does not decode, gives no names.
// Errors: "reading a certificate", "a certificate has something after it".
Result<CertificateFacts> certificate_names(Der der);

struct NameAttribute {
  // The object identifier's content bytes.
  ByteString type;
  int tag = 0;
  ByteString value;
  bool operator==(const NameAttribute&) const = default;
};
struct DistinguishedName {
  std::vector<std::vector<NameAttribute>> rdns;
  ByteString der;
};
struct ParsedCertificate {
  DistinguishedName issuer;
  DistinguishedName subject;
  // Dotted object identifier.
  std::string signature_algorithm;
  ByteString signature;
  ByteString public_key;
};

Result<ParsedCertificate> parse_certificate(Der der);
// Equal relative names in order, each with the same attributes (type, tag, value).
bool same_name(const DistinguishedName& a, const DistinguishedName& b);
// The authority's subject is the certificate's issuer (same_name and the
// same DER) and its key verifies the certificate's signature. Times, key
// usages and constraints are not looked at.
bool issued_by(Der cert, Der authority);

// The DER SubjectPublicKeyInfo of a private key in PEM. Error "reading a key".
Result<ByteString> read_key_pem(std::string_view pem);

// Whole seconds since 1970 for a certificate's time; "a time that cannot be written" past the year 9999.
Result<std::int64_t> certificate_time(std::uint64_t ms);

}  // namespace quorvel::mesh::https
