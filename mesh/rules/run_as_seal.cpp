#include "mesh/rules/run_as_seal.hpp"

#include <fmt/format.h>

#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "crypto/x25519.hpp"

namespace quorvel::mesh::rules {

namespace {

crypto::AeadKey seal_key(const std::array<std::uint8_t, 32>& shared, const crypto::X25519Public& ephemeral,
                         const proto::EndpointId& machine) {
  std::vector<std::uint8_t> input;
  input.insert(input.end(), shared.begin(), shared.end());
  input.insert(input.end(), ephemeral.begin(), ephemeral.end());
  input.insert(input.end(), machine.begin(), machine.end());
  const auto key = crypto::derive_key(crypto::contexts::run_as_password_seal, input);
  crypto::wipe(input);
  crypto::AeadKey out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> associated(const proto::EndpointId& machine, std::uint32_t version,
                                     std::string_view account) {
  std::vector<std::uint8_t> out(machine.begin(), machine.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(version >> shift));
  out.insert(out.end(), account.begin(), account.end());
  return out;
}

crypto::ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<proto::SealedPassword> seal_run_as_password(const proto::EndpointId& machine, std::string_view account,
                                                   std::uint32_t version, std::string_view password) {
  if (password.empty() || password.size() > max_run_as_password_bytes)
    return fail(fmt::format("the password must have 1 to {} characters", max_run_as_password_bytes));
  const auto machine_key = QV_TRY(crypto::x25519_public_of(machine));
  const auto ephemeral = QV_TRY(crypto::X25519Secret::generate());
  auto shared = QV_TRY(crypto::x25519(ephemeral, machine_key));
  proto::SealedPassword out;
  out.machine = machine;
  out.account = std::string(account);
  out.version = version;
  out.ephemeral = ephemeral.public_key();
  auto key = seal_key(shared, out.ephemeral, machine);
  out.sealed = crypto::aead_seal(key, crypto::AeadNonce{}, associated(machine, version, account), bytes_of(password));
  crypto::wipe(shared);
  crypto::wipe(key);
  return out;
}

Result<std::string> open_run_as_password(const crypto::SecretKey& machine_key, const proto::SealedPassword& sealed) {
  if (sealed.machine != machine_key.public_key()) return fail("the password is sealed to another machine");
  auto shared = QV_TRY(crypto::x25519(crypto::x25519_secret_of(machine_key), sealed.ephemeral));
  auto key = seal_key(shared, sealed.ephemeral, sealed.machine);
  auto plain = crypto::aead_open(key, crypto::AeadNonce{}, associated(sealed.machine, sealed.version, sealed.account),
                                 sealed.sealed);
  crypto::wipe(shared);
  crypto::wipe(key);
  if (!plain) return fail(std::move(plain).error());
  std::string out(plain->begin(), plain->end());
  crypto::wipe(*plain);
  return out;
}

}  // namespace quorvel::mesh::rules
