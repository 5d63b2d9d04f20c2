#include "daemon/front_choice.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/private_file.hpp"
#include "daemon/state_files.hpp"
#include "mesh/rules/fronts.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

fs::path https_dir(const fs::path& state_dir) { return state_dir / "https"; }

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + dir.string()));
  return {};
}

}  // namespace

Result<std::vector<proto::Front>> read_serve_file(const fs::path& state_dir) {
  const auto path = https_dir(state_dir) / "serve.json";
  auto text = read_state_text(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) return std::vector<proto::Front>{};
    return fail(std::move(text).error());  // already "reading {path}: ..."
  }
  std::vector<proto::Front> fronts;
  try {
    const Json doc = Json::parse(*text);
    if (!doc.is_array()) return fail(Error("not a JSON array of fronts").context("reading " + path.string()));
    for (const auto& entry : doc) {
      proto::Front front;
      front.name = optional_text(entry, "name");
      front.to = entry.at("to").get<std::string>();
      front.host = optional_text(entry, "host");
      fronts.push_back(std::move(front));
    }
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("reading " + path.string()));
  }
  return fronts;
}

Result<void> save_fronts(const fs::path& state_dir, const std::vector<proto::Front>& fronts) {
  const auto dir = https_dir(state_dir);
  if (auto made = make_folder(dir); !made) return made;
  Json doc = Json::array();
  for (const auto& front : fronts) {
    Json entry = Json::object();
    entry["name"] = front.name ? Json(*front.name) : Json(nullptr);
    entry["to"] = front.to;
    entry["host"] = front.host ? Json(*front.host) : Json(nullptr);
    doc.push_back(std::move(entry));
  }
  const auto temporary = dir / "serve.json.new", path = dir / "serve.json";
  if (auto wrote = write_state_file(temporary, doc.dump(2)); !wrote) return wrote;
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "writing " + path.string()));
  return {};
}

Result<bool> add_front(const fs::path& state_dir, const proto::Front& front) {
  if (auto checked = mesh::rules::check_front(front); !checked) return fail(std::move(checked).error());
  auto fronts = read_serve_file(state_dir);
  if (!fronts) return fail(std::move(fronts).error());
  const auto removed = std::erase_if(*fronts, [&](const proto::Front& f) { return f.name == front.name; });
  if (fronts->size() >= mesh::rules::max_machine_fronts) return fail("a machine serves at most 16 things");
  fronts->push_back(front);
  if (auto saved = save_fronts(state_dir, *fronts); !saved) return fail(std::move(saved).error());
  return removed > 0;
}

Result<bool> remove_front(const fs::path& state_dir, const std::optional<std::string>& name) {
  auto fronts = read_serve_file(state_dir);
  if (!fronts) return fail(std::move(fronts).error());
  if (std::erase_if(*fronts, [&](const proto::Front& f) { return f.name == name; }) == 0) return false;
  if (auto saved = save_fronts(state_dir, *fronts); !saved) return fail(std::move(saved).error());
  return true;
}

Result<void> set_admins_choose(const fs::path& state_dir, bool on) {
  const auto dir = https_dir(state_dir);
  const auto path = dir / "serve-admins";
  if (on) {
    if (auto made = make_folder(dir); !made) return made;
    return write_state_file(path, "");
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "removing the choice"));
  return {};
}

bool admins_choose(const fs::path& state_dir) {
  std::error_code ec;
  return fs::exists(https_dir(state_dir) / "serve-admins", ec);
}

std::string describe_front(const proto::Front& front) {
  std::string out = front.name ? *front.name : "its own name";
  out += " -> ";
  out += front.to;
  if (front.host) out += " (Host: " + *front.host + ")";
  return out;
}

}  // namespace quorvel::daemon
