#pragma once
// A rules document of a network "office" for the pure checks: the machines
// nas and web, Alice's admin app holding an authority, and two name records
// of nas (one leading to it, one to a host behind it).

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/rules/document.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::mesh::https::testing {

inline ByteString must_bytes(Result<ByteString> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// A fresh public key in DER, as a machine puts it into a Want.
inline ByteString machine_public_key() {
  auto made = make_network_authority("keys", std::vector<std::string>{"keys.quorvel"}, 0);
  if (!made) throw std::runtime_error(made.error().text());
  return must_bytes(read_key_pem(made->key_pem));
}

struct Office {
  crypto::SecretKey nas_key = crypto::SecretKey::generate();
  crypto::SecretKey web_key = crypto::SecretKey::generate();
  crypto::SecretKey alice_key = crypto::SecretKey::generate();
  NetworkAuthority ca;
  rules::Document doc;
  std::uint64_t now_ms = 1'767'225'600'000;

  Office() {
    auto made = make_network_authority("office", std::vector<std::string>{"office.quorvel"}, now_ms);
    if (!made) throw std::runtime_error(made.error().text());
    ca = std::move(*made);
    doc.id.fill(7);
    doc.name = "office";
    doc.devices = {
        rules::Member{nas(), "nas", proto::Place::Machine, proto::Role::Member, {}, {}, {}, 0},
        rules::Member{web(), "web", proto::Place::Machine, proto::Role::Member, {}, {}, {}, 0},
        rules::Member{alice(), "alice-laptop", proto::Place::App, proto::Role::Admin, {}, {}, {}, 0},
    };
    doc.dns.records = {
        proto::dns::Record{"files.office.quorvel", proto::dns::target::Machine{"nas"}},
        proto::dns::Record{"printer.office.quorvel", proto::dns::target::Behind{"nas", "printer.lan"}},
    };
    doc.https.on = true;
    doc.https.known = true;
    doc.https.authorities = {rules::Authority{alice(), ca.cert}};
  }

  rules::Bytes32 nas() const { return nas_key.public_key(); }
  rules::Bytes32 web() const { return web_key.public_key(); }
  rules::Bytes32 alice() const { return alice_key.public_key(); }

  ByteString cert_for(std::vector<std::string> names, std::uint64_t at_ms) const {
    return must_bytes(sign_machine_certificate(ca.key_pem, ca.cert, names, machine_public_key(), at_ms));
  }
};

}  // namespace quorvel::mesh::https::testing
