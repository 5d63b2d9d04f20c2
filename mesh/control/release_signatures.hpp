#pragma once
// The release checks live in proto/, where the helper, which links no mesh
// code, finds them too.

#include "proto/release_signatures.hpp"

namespace quorvel::mesh {

using proto::channel_name;
using proto::channel_release_message;
using proto::channel_release_valid;
using proto::check_channel_signature;
using proto::check_release_signature;
using proto::is_target_name;
using proto::max_release_bytes;
using proto::max_target_chars;
using proto::max_version_chars;
using proto::release_message;
using proto::release_well_formed;
using proto::sign_channel_release;
using proto::sign_release;
using proto::verify_signed_release;
using proto::verify_stable_signature;

}  // namespace quorvel::mesh
