/*
 * Keeps the machine's own choice of served fronts in two files under the state directory, and
 * reads the JSON records of the HTTPS front. A text is read through one json::Cursor that the
 * nested readers move forward in turn: the list and record readers call back for each value, and
 * the first error ends the whole read. A change to the list reads serve.json, edits the list in
 * memory and replaces the file, so nothing is kept between calls. Whether admins may choose too is
 * told by a marker file alone.
 */
#include "daemon/front_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// One record of three fields where the cursor stands: an object by their
// names, in any order, other members skipped; or an array of exactly three
// values in the fields' order. `field(i)` reads the value of field i.
template <class Field>
Result<void> read_record(json::Cursor& in, std::string_view record, const std::array<std::string_view, 3>& names,
                         const std::array<bool, 3>& required, Field&& field) {
  const std::string wanted = fmt::format("struct {}", record);
  if (in.take('[')) {
    std::size_t n = 0;
    for (bool first = true; QV_TRY(in.next_element(first)); first = false, ++n) {
      if (n < 3) QV_TRY(field(n));
      else QV_TRY(in.skip());
    }
    // Elements past the third are skipped but still counted, so an array of five gives "invalid
    // length 5, expected struct Front with 3 elements". The array form has no optional places: a
    // field without a value is written as null.
    if (n != 3) return fail(in.error(fmt::format("invalid length {}, expected {} with 3 elements", n, wanted)));
    return {};
  }
  if (in.peek() != '{') return fail(in.wrong_type(wanted));
  (void)in.take('{');
  std::array<bool, 3> seen{};
  for (bool first = true;; first = false) {
    const auto key = QV_TRY(in.next_key(first));
    if (!key) break;
    const auto it = std::find(names.begin(), names.end(), *key);
    // A repeat is refused before its value is read, so it can't silently replace the first. Only
    // the three known names are tracked; an unknown member may come twice.
    if (it != names.end() && seen[static_cast<std::size_t>(it - names.begin())])
      return fail(in.error(fmt::format("duplicate field `{}`", *key)));
    QV_TRY(in.colon());
    if (it == names.end()) {
      QV_TRY(in.skip());
      continue;
    }
    const auto i = static_cast<std::size_t>(it - names.begin());
    seen[i] = true;
    QV_TRY(field(i));
  }
  // Checked after the last member, since they come in any order. With several missing, the error
  // names the first in the order of `names`.
  for (std::size_t i = 0; i < 3; ++i)
    if (required[i] && !seen[i]) return fail(in.error(fmt::format("missing field `{}`", names[i])));
  return {};
}

Result<proto::Front> front_from(json::Cursor& in) {
  proto::Front front;
  // Of a front only `to` is required. The flags stand in the order of the names, and the
  // callback's index follows the same order for objects and arrays.
  QV_TRY(read_record(in, "Front", {"name", "to", "host"}, {false, true, false}, [&](std::size_t i) -> Result<void> {
    if (i == 0) front.name = QV_TRY(in.optional_text());
    else if (i == 1) front.to = QV_TRY(in.text());
    else front.host = QV_TRY(in.optional_text());
    return {};
  }));
  return front;
}

Result<proto::Served> served_from(json::Cursor& in) {
  proto::Served served;
  QV_TRY(read_record(in, "Served", {"front", "by_admins", "problem"}, {true, true, false},
                     [&](std::size_t i) -> Result<void> {
                       if (i == 0) served.front = QV_TRY(front_from(in));
                       else if (i == 1) served.by_admins = QV_TRY(in.boolean());
                       else served.problem = QV_TRY(in.optional_text());
                       return {};
                     }));
  return served;
}

// A JSON array where the cursor stands, each element read by `element`.
template <class Element>
Result<void> read_list(json::Cursor& in, Element&& element) {
  if (in.peek() != '[') return fail(in.wrong_type("a sequence"));
  (void)in.take('[');
  for (bool first = true; QV_TRY(in.next_element(first)); first = false) QV_TRY(element());
  return {};
}

Result<proto::Serving> serving_from(json::Cursor& in) {
  proto::Serving serving;
  QV_TRY(read_record(in, "Serving", {"admins", "fronts", "problem"}, {true, true, false},
                     [&](std::size_t i) -> Result<void> {
                       if (i == 0) {
                         serving.admins = QV_TRY(in.boolean());
                       } else if (i == 1) {
                         serving.fronts.clear();
                         QV_TRY(read_list(in, [&]() -> Result<void> {
                           serving.fronts.push_back(QV_TRY(served_from(in)));
                           return {};
                         }));
                       } else {
                         serving.problem = QV_TRY(in.optional_text());
                       }
                       return {};
                     }));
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
  json::Cursor in(text);
  proto::Serving serving = QV_TRY(serving_from(in));
  // Runs once the record is complete; a failure here discards a record that was read in full.
  QV_TRY(in.finish());
  return serving;
}

Result<std::vector<proto::Front>> fronts_from_json(std::string_view text) {
  json::Cursor in(text);
  std::vector<proto::Front> fronts;
  QV_TRY(read_list(in, [&]() -> Result<void> {
    fronts.push_back(QV_TRY(front_from(in)));
    return {};
  }));
  QV_TRY(in.finish());
  return fronts;
}

// Absent texts are written as null, and the ordered JSON type keeps name, to, host in this order.
// front_from takes null back as absent, so a written front reads again as the same one.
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
    // Only a missing file counts as an empty list. If other failures did too, add_front would go
    // on to save its one new front over the choices already stored.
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
  // The text goes to a second file in the same folder first, and a rename then puts it in place,
  // so a failed write leaves serve.json as it was.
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
  // The old front of this name goes before the count is checked, so a full list still takes a
  // replacement: of 16 fronts 15 stay, and the new one makes 16 again. A new name finds 16 and is
  // refused with the file unchanged.
  const auto removed = std::erase_if(*fronts, [&](const proto::Front& f) { return f.name == front.name; });
  if (fronts->size() >= mesh::rules::max_machine_fronts) return fail("a machine serves at most 16 things");
  fronts->push_back(front);
  if (auto saved = save_fronts(state_dir, *fronts); !saved) return fail(std::move(saved).error());
  return removed > 0;
}

Result<bool> remove_front(const fs::path& state_dir, const std::optional<std::string>& name) {
  auto fronts = read_serve_file(state_dir);
  if (!fronts) return fail(std::move(fronts).error());
  // Two absent names compare equal, which is how an absent `name` finds its front. Without a match
  // the file isn't written.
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
  // Removing a file that isn't there sets no error, so switching off twice succeeds.
  fs::remove(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "removing the choice"));
  return {};
}

bool admins_choose(const fs::path& state_dir) {
  std::error_code ec;
  // With the error_code form a failed check gives false instead of throwing, so the admins' choice
  // then counts as off.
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
