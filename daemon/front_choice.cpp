#include "daemon/front_choice.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/private_file.hpp"
#include "base/strict_json.hpp"
#include "daemon/state_files.hpp"
#include "mesh/rules/fronts.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

fs::path https_dir(const fs::path& state_dir) { return state_dir / "https"; }

// The three fields of a record: from an object by name, or from an array
// of exactly three values.
Result<std::array<const Json*, 3>> record_fields(const Json& value, std::string_view record,
                                                 const std::array<std::string_view, 3>& names) {
  const std::string wanted = fmt::format("struct {}", record);
  std::array<const Json*, 3> out{};
  if (value.is_array()) {
    if (value.size() != 3)
      return fail(fmt::format("invalid length {}, expected {} with 3 elements", value.size(), wanted),
                  ErrorKind::invalid_data);
    for (std::size_t i = 0; i < 3; ++i) out[i] = &value[i];
    return out;
  }
  // Members given twice never get this far: the strict reader refuses them.
  const auto object = QV_TRY(json::Object::of(value, wanted));
  for (std::size_t i = 0; i < 3; ++i) out[i] = object.find(names[i]);
  return out;
}

Result<const Json*> required(const Json* field, std::string_view name) {
  if (!field) return fail(fmt::format("missing field `{}`", name), ErrorKind::invalid_data);
  return field;
}

Result<std::optional<std::string>> optional_text(const Json* field) {
  if (!field || field->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(json::as_text(*field)));
}

Result<proto::Front> front_from(const Json& value) {
  const auto f = QV_TRY(record_fields(value, "Front", {"name", "to", "host"}));
  proto::Front front;
  front.name = QV_TRY(optional_text(f[0]));
  front.to = QV_TRY(json::as_text(*QV_TRY(required(f[1], "to"))));
  front.host = QV_TRY(optional_text(f[2]));
  return front;
}

Result<proto::Served> served_from(const Json& value) {
  const auto f = QV_TRY(record_fields(value, "Served", {"front", "by_admins", "problem"}));
  proto::Served served;
  served.front = QV_TRY(front_from(*QV_TRY(required(f[0], "front"))));
  served.by_admins = QV_TRY(json::as_bool(*QV_TRY(required(f[1], "by_admins"))));
  served.problem = QV_TRY(optional_text(f[2]));
  return served;
}

Result<proto::Serving> serving_from(const Json& value) {
  const auto f = QV_TRY(record_fields(value, "Serving", {"admins", "fronts", "problem"}));
  proto::Serving serving;
  serving.admins = QV_TRY(json::as_bool(*QV_TRY(required(f[0], "admins"))));
  const Json& fronts = *QV_TRY(required(f[1], "fronts"));
  if (!fronts.is_array()) return fail(json::invalid_type(fronts, "a sequence"));
  for (const Json& entry : fronts) serving.fronts.push_back(QV_TRY(served_from(entry)));
  serving.problem = QV_TRY(optional_text(f[2]));
  return serving;
}

Result<void> make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + dir.string()));
  return {};
}

}  // namespace

Result<proto::Serving> serving_from_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  auto serving = serving_from(value);
  if (!serving) return fail(json::at_end(std::move(serving).error(), text));
  return serving;
}

Result<std::vector<proto::Front>> fronts_from_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  auto read = [&]() -> Result<std::vector<proto::Front>> {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::vector<proto::Front> fronts;
    for (const Json& entry : value) fronts.push_back(QV_TRY(front_from(entry)));
    return fronts;
  };
  auto fronts = read();
  if (!fronts) return fail(json::at_end(std::move(fronts).error(), text));
  return fronts;
}

Json front_to_json(const proto::Front& front) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  Json entry = Json::object();
  entry["name"] = text_or_null(front.name);
  entry["to"] = front.to;
  entry["host"] = text_or_null(front.host);
  return entry;
}

Result<std::vector<proto::Front>> read_serve_file(const fs::path& state_dir) {
  const auto path = https_dir(state_dir) / "serve.json";
  auto text = read_state_text(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) return std::vector<proto::Front>{};
    return fail(std::move(text).error());  // already "reading {path}: ..."
  }
  auto fronts = fronts_from_json(*text);
  if (!fronts) return fail(std::move(fronts).error().context("reading " + path.string()));
  return fronts;
}

Result<void> save_fronts(const fs::path& state_dir, const std::vector<proto::Front>& fronts) {
  const auto dir = https_dir(state_dir);
  if (auto made = make_folder(dir); !made) return made;
  Json doc = Json::array();
  for (const auto& front : fronts) doc.push_back(front_to_json(front));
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
