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

#include "base/error.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::daemon {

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
