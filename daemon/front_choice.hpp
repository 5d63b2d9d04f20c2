#pragma once
// What this machine serves over HTTPS, as chosen on the machine itself:
//
//   <state>/https/serve.json     JSON array of fronts {"name", "to", "host"},
//                                pretty-printed, replaced through serve.json.new
//   <state>/https/serve-admins   empty; present: the network's admins may choose too

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::daemon {

// The HTTPS front's state records in JSON, as serve.json and serving.json
// hold them. A record is an object whose fields (Front: name, to, host;
// Served: front, by_admins, problem; Serving: admins, fronts, problem) come
// in any order, unknown ones skipped, each at most once ("duplicate field
// `{}`"), a required one never left out ("missing field `{}`"), an optional
// one absent or null for none; or an array of exactly its three values in
// that order. Errors end with the line and column where reading stopped.
Result<proto::Serving> serving_from_json(std::string_view text);
Result<std::vector<proto::Front>> fronts_from_json(std::string_view text);
// The written form: an object with every field, null for none.
nlohmann::ordered_json front_to_json(const proto::Front& front);

// A missing file is the empty list; anything else that does not read as a
// JSON array of fronts is "reading {path}: ...".
Result<std::vector<proto::Front>> read_serve_file(const std::filesystem::path& state_dir);
Result<void> save_fronts(const std::filesystem::path& state_dir, const std::vector<proto::Front>& fronts);
// True when it replaced a front of the same name (which moves to the end).
Result<bool> add_front(const std::filesystem::path& state_dir, const proto::Front& front);
// `name` absent: the front served under the machine's own name.
Result<bool> remove_front(const std::filesystem::path& state_dir, const std::optional<std::string>& name);
Result<void> set_admins_choose(const std::filesystem::path& state_dir, bool on);
bool admins_choose(const std::filesystem::path& state_dir);
// "{name or its own name} -> {to}[ (Host: {host})]"
std::string describe_front(const proto::Front& front);

}  // namespace quorvel::daemon
