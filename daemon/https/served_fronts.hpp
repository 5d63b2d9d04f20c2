#pragma once
// What the machine serves over HTTPS: its own serve list (serve.json), the
// fronts the network's admins chose for it in the signed rules (only while
// serve-admins exists), merged into the fronts served now, and the record of
// the outcome that the front writes to serving.json:
//
//   {"admins": bool, "fronts": [{"front": {...}, "by_admins": bool,
//    "problem": text|null}, ...], "problem": text|null}

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"
#include "mesh/rules/fronts.hpp"
#include "proto/address.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::daemon::https {

// One front served now.
struct ServedFront {
  mesh::rules::FrontTarget target;
  // Lower case; absent: the machine's own names.
  std::optional<std::string> name;
  std::optional<std::string> host;
};

struct MergedFronts {
  std::vector<ServedFront> served;
  std::vector<proto::Served> report;
};

// Local fronts first, then the admins' in the rules' order; a front that
// fails its check, collides with one served, is an admins' choice that may
// not be taken, or has a name that is not the machine's, is reported with
// its problem and served not.
MergedFronts merge_fronts(std::span<const proto::Front> local, std::span<const proto::Front> admins_fronts,
                          bool admins, std::span<const std::string> names, const mesh::rules::Document& rules,
                          const proto::Bytes32& me, std::span<const proto::Subnet> offers);

// A port here or a loopback address; another address only inside a network
// this machine offers and the rules approve for it; never a name.
bool front_target_allowed(const mesh::rules::Document& rules, const proto::Bytes32& me,
                          std::span<const proto::Subnet> offers, const mesh::rules::FrontTarget& target);

// Indented by two, through "{stem}.json.new". Errors "creating {folder}",
// "writing {file}".
Result<void> write_serving_file(const std::filesystem::path& state_dir, const proto::Serving& serving);
// None when missing, unreadable or not a record.
std::optional<proto::Serving> read_serving_file(const std::filesystem::path& state_dir);

// The status lines of `quorveld https` about what is served; `prefix` is
// "--system " or empty. Fails as read_serve_file does.
Result<std::string> describe_https_serving(const std::filesystem::path& state_dir, std::string_view prefix);

}  // namespace quorvel::daemon::https
