#pragma once
// A network's company sign-in through an OpenID Connect provider (table
// sso), and finding or adding the person that a checked ID token names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

struct SsoRecord {
  // Without trailing "/".
  std::string issuer;
  std::string client_id;
  // Sent with every request to the provider; never in an answer or a log.
  std::optional<std::string> client_secret;
  // E-mail domains whose people may join without an invite.
  std::vector<std::string> domains;
  // A plain-HTTP issuer, for local testing only.
  bool allow_http = false;
  bool accept_username = false;
  bool allow_unverified_email = false;
  // Tenant ids (the tid claim); when not empty only these may sign in.
  std::vector<std::string> allowed_tenants;
  // The loopback port registered for the browser flow; 0 is any port.
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;
  bool operator==(const SsoRecord&) const = default;
};

StoreResult<std::optional<SsoRecord>> store_sso(LockedStore& store, std::string_view network);
// Whether some network's record allows a plain-HTTP issuer.
StoreResult<bool> store_any_sso_allows_http(LockedStore& store);

// Checks the record, stores it and writes the audit record "set up sign-in
// with ..."; `acting` none is the server's command line.
StoreResult<void> store_set_sso(LockedStore& store, std::string_view network, const SsoRecord& record,
                                const std::optional<proto::EndpointId>& acting, std::uint64_t now_ms,
                                const crypto::SecretKey* key);
StoreResult<void> store_clear_sso(LockedStore& store, std::string_view network,
                                  const std::optional<proto::EndpointId>& acting, std::uint64_t now_ms,
                                  const crypto::SecretKey* key);

// Who an ID token says signs in: the provider, its account and the address.
struct TokenIdentity {
  std::string issuer;
  std::string subject;
  std::string email;
  std::string name;
  // The provider said the address is verified (not merely allowed unsaid).
  bool email_verified = false;
  bool operator==(const TokenIdentity&) const = default;
};

struct SubjectUser {
  std::string email;
  // Added just now, as a member from an allowed domain.
  bool added = false;
};
// The person is found by provider account, else by address (and bound to the
// account), else added when the address's domain is allowed. A person is
// only bound by address when the caller has checked that the provider
// verified the address. Refusals are texts for people.
using SubjectOutcome = std::variant<SubjectUser, std::string>;
StoreResult<SubjectOutcome> store_user_by_subject(LockedStore& store, std::string_view network,
                                                  const TokenIdentity& identity,
                                                  const std::vector<std::string>& allowed_domains,
                                                  std::uint64_t now_ms);

}  // namespace quorvel::store
