#pragma once
// The HTTPS code takes the check of a network's authority from crypto/, where
// the privileged helper, which links no mesh code, finds it too.

#include "crypto/authority_check.hpp"
#include "mesh/https/certificates.hpp"

namespace quorvel::mesh::https {

using crypto::authority_in_system_store;
using crypto::check_authority_certificate;
using crypto::CheckedAuthority;
using crypto::max_authority_bytes;
using crypto::system_anchor_folders;

}  // namespace quorvel::mesh::https
