/*
 * Keeps a list of the changes made to the system in a JSON file, so that a later process can undo
 * them. open_journal loads the list; record_change and the replace functions alter it in memory
 * and save it at once, and an empty list is stored as no file. write_recorded_file saves its
 * record before it touches the file, and restore_recorded_files goes back through the records,
 * dropping each as its file is restored. Where a file fits no record, the marks on its lines show
 * what to take out. Each successful save also brings the kill switch mark in line.
 */
#include "net/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "ip/local.hpp"
#include "net/system_file.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const Logger log = log_for("quorvel_net::journal");


// A kind without fields becomes a plain string such as "Firewall"; the others become an object
// whose single key is the kind. change_of reads these same shapes, so the two must be changed
// together.
Result<Json> to_json(const Change& c) {
  return std::visit(
      [](const auto& v) -> Result<Json> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, change::File>) {
          // dump() throws on text that is not UTF-8, so such a path is refused here as an ordinary
          // error.
          if (!is_utf8(v.path)) return fail("path contains invalid UTF-8 characters");
          Json fields = Json::object();
          fields["path"] = v.path;
          // null says there is no earlier text, and restoring then deletes the file. An empty text
          // is different: it is written back as an empty file.
          fields["before"] = v.before ? Json(*v.before) : Json(nullptr);
          fields["after"] = v.after;
          return Json{{"File", std::move(fields)}};
        } else if constexpr (std::is_same_v<T, change::Firewall>) {
          return Json("Firewall");
        } else if constexpr (std::is_same_v<T, change::NameRule>) {
          return Json("NameRule");
        } else if constexpr (std::is_same_v<T, change::NameService>) {
          return Json("NameService");
        } else if constexpr (std::is_same_v<T, change::KillSwitch>) {
          Json allow = Json::array();
          for (const auto& a : v.allow) allow.push_back(a.to_string());
          Json own = Json::array();
          for (const auto& n : v.own) own.push_back(Json::array({n.address.to_string(), n.prefix}));
          Json fields = Json::object();
          fields["lan"] = v.lan;
          fields["allow"] = std::move(allow);
          fields["own"] = std::move(own);
          return Json{{"KillSwitch", std::move(fields)}};
        } else if constexpr (std::is_same_v<T, change::ExitRoutes>) {
          Json bypass = Json::array();
          for (const auto& a : v.bypass) bypass.push_back(a.to_string());
          return Json{{"ExitRoutes", Json{{"bypass", std::move(bypass)}}}};
        } else {
          // A further kind of change needs its own branch above, since this last one expects a
          // token.
          return Json{{"FilterToken", v.token}};
        }
      },
      c);
}

// The members of a record object: exactly `names`, in any order; `optional`
// may be missing.
Result<void> check_members(const Json& fields, std::initializer_list<std::string_view> names,
                           std::string_view optional = {}) {
  if (!fields.is_object()) return fail("a record's fields are not an object");
  // An unknown member fails the record, and through parse_journal_json the whole text, so it is
  // not silently lost at the next save.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    bool known = false;
    for (auto n : names) known = known || it.key() == n;
    if (!known) return fail(fmt::format("unknown member {}", it.key()));
  }
  for (auto n : names) {
    if (n != optional && !fields.contains(std::string(n))) return fail(fmt::format("missing member {}", n));
  }
  return {};
}

// One bad entry fails the whole list, while an empty array is a valid empty list. `member` serves
// only the error messages.
Result<std::vector<proto::IpAddr>> addresses_of(const Json& list, std::string_view member) {
  if (!list.is_array()) return fail(fmt::format("{} is not an array", member));
  std::vector<proto::IpAddr> out;
  for (const auto& item : list) {
    auto address = item.is_string() ? proto::IpAddr::parse(item.get<std::string>()) : std::nullopt;
    if (!address) return fail(fmt::format("{} holds something that is not an IP address", member));
    out.push_back(*address);
  }
  return out;
}

Result<Change> change_of(const Json& item) {
  if (item.is_string()) {
    const auto name = item.get<std::string>();
    if (name == "Firewall") return Change(change::Firewall{});
    if (name == "NameRule") return Change(change::NameRule{});
    if (name == "NameService") return Change(change::NameService{});
    return fail(fmt::format("unknown record {}", name));
  }
  if (!item.is_object() || item.size() != 1) return fail("a record is neither a name nor an object of one member");
  const std::string kind = item.begin().key();
  const Json& fields = item.begin().value();
  if (kind == "File") {
    // Must run before the lookups below: operator[] on a const Json requires the key to exist.
    // `before` may be missing and is therefore asked for with contains(); missing and null both
    // leave nullopt.
    QV_TRY(check_members(fields, {"path", "before", "after"}, "before"));
    const Json& path = fields["path"];
    const Json& after = fields["after"];
    if (!path.is_string() || !after.is_string()) return fail("File needs a path and an after text");
    change::File file{path.get<std::string>(), std::nullopt, after.get<std::string>()};
    if (fields.contains("before")) {
      const Json& before = fields["before"];
      if (before.is_string()) {
        file.before = before.get<std::string>();
      } else if (!before.is_null()) {
        return fail("before is neither a text nor null");
      }
    }
    return Change(std::move(file));
  }
  if (kind == "KillSwitch") {
    QV_TRY(check_members(fields, {"lan", "allow", "own"}));
    if (!fields["lan"].is_boolean()) return fail("lan is not true or false");
    change::KillSwitch ks{fields["lan"].get<bool>(), QV_TRY(addresses_of(fields["allow"], "allow")), {}};
    if (!fields["own"].is_array()) return fail("own is not an array");
    for (const auto& pair : fields["own"]) {
      // is_number_unsigned also turns away negative numbers and fractions.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned()) {
        return fail("own holds something that is not an address and a prefix length");
      }
      auto address = proto::IpAddr::parse(pair[0].get<std::string>());
      const auto prefix = pair[1].get<std::uint64_t>();
      // Compared while still 64 bits wide, so a prefix of 264 is refused and not cut down to 8 by
      // the cast below. The limit is 32 for IPv4 and 128 for IPv6.
      if (!address || prefix > (address->is_v4() ? 32u : 128u)) return fail("own holds a network that is not one");
      ks.own.push_back({*address, static_cast<std::uint8_t>(prefix)});
    }
    return Change(std::move(ks));
  }
  if (kind == "ExitRoutes") {
    QV_TRY(check_members(fields, {"bypass"}));
    return Change(change::ExitRoutes{QV_TRY(addresses_of(fields["bypass"], "bypass"))});
  }
  if (kind == "FilterToken") {
    if (!fields.is_string()) return fail("FilterToken is not a text");
    return Change(change::FilterToken{fields.get<std::string>()});
  }
  return fail(fmt::format("unknown record {}", kind));
}

// Written whole in place: a file that others hold open, or one that is
// mounted over (resolv.conf in a container), keeps its identity.
Result<void> write_whole(const fs::path& path, std::string_view content) {
  return write_file_whole(path, content, 0644);
}

// A file that is already gone counts as removed, so an undo can be repeated.
Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  return {};
}

// Looks only at the name of the direct parent: /etc/resolver/example matches, /etc/resolver/a/b
// does not. In such a folder, a file that would be left empty is deleted instead.
bool in_resolver_folder(const fs::path& path) { return path.parent_path().filename() == "resolver"; }

// Compares only whether the file exists with whether the list has entries; the content is not
// read.
bool journal_file_matches(const Journal& journal) {
  std::error_code ec;
  const bool present = fs::exists(journal.path, ec);
  return present == !journal.changes.empty();
}

// An unchanged list is still saved when its file is missing, or is left over for an empty list,
// which makes up for an earlier save that failed.
Result<void> save_when(Journal& journal, bool changed) {
  if (!changed && journal_file_matches(journal)) return {};
  return save_journal(journal);
}

// Leaves at most one record of type C, at the end of the list; nullopt just removes it. Putting
// back an equal record that was already last and alone changes nothing and saves nothing. From an
// earlier position it moves, which counts as a change.
template <class C>
Result<void> replace_record(Journal& journal, std::optional<C> record) {
  std::vector<Change> before = journal.changes;
  std::erase_if(journal.changes, [](const Change& c) { return std::holds_alternative<C>(c); });
  if (record) journal.changes.push_back(std::move(*record));
  return save_when(journal, journal.changes != before);
}

}  // namespace

// A record that has no JSON form is left out without an error, so save_records tests each one
// before it relies on this text.
std::string journal_json(const std::vector<Change>& changes) {
  Json array = Json::array();
  for (const auto& c : changes) {
    auto item = to_json(c);
    if (item) array.push_back(std::move(*item));
  }
  return array.dump(2);
}

// Gives the whole list or an error: one bad record fails the text, and no partial list comes back.
Result<std::vector<Change>> parse_journal_json(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!parsed.is_array()) return fail("the file is not an array");
  std::vector<Change> changes;
  for (const auto& item : parsed) changes.push_back(QV_TRY(change_of(item)));
  return changes;
}

// A missing file is a success holding nullopt, so callers test twice: `!text` for a failed read,
// then `!*text` for no file.
Result<std::optional<std::string>> read_system_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::not_found) return std::optional<std::string>{};
    return fail(std::move(bytes).error());  // "reading <path>: <cause>"
  }
  return std::optional<std::string>(
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

namespace {

// The mark only tells the network service what holds the traffic; a
// failure to follow the record changes nothing else.
void follow_kill_switch_mark(const Journal& journal) {
  // The path is empty until open_journal has found a recorded pipe, and then there is no mark to
  // keep.
  if (journal.kill_switch_mark.empty()) return;
  std::error_code ec;
  if (!journal.has<change::KillSwitch>()) {
    fs::remove(journal.kill_switch_mark, ec);
  } else if (!fs::exists(journal.kill_switch_mark, ec)) {
    auto written = write_file_whole(journal.kill_switch_mark, "", 0644);
    // Only makes the warning below appear; the actual cause in `written` is not passed on.
    if (!written) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) log.warn("could not mark the kill switch at {}", journal.kill_switch_mark.string());
}

Result<void> save_records(Journal& journal) {
  const std::string shown = journal.path.string();
  if (journal.changes.empty()) return remove_file(journal.path);
  // Tested before anything is written, because journal_json would drop such a record silently and
  // the change could then not be undone.
  for (const auto& c : journal.changes) {
    if (auto item = to_json(c); !item) return fail(std::move(item).error().context("writing " + shown));
  }
  const std::string text = journal_json(journal.changes);
  // In the same folder as the journal, so the rename swaps it in one step: a crash leaves either
  // the old journal or the new one, not a half-written file.
  const fs::path temporary = journal.folder / "network-changes.new";
  auto failed = [&](int e) { return fail(Error::from_errno(e, "writing " + shown)); };
  if (auto written = write_file_whole(temporary, text, 0666, true); !written) {
    return fail(std::move(written).error().context("writing " + shown));
  }
  if (::rename(temporary.c_str(), journal.path.c_str()) != 0) return failed(errno);
  // The rename is an entry in the folder, so the folder itself is synced to make it last through a
  // power cut.
  const int dir = ::open(journal.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(errno);
  const bool synced = ::fsync(dir) == 0;
  // Kept before close(), which may overwrite errno.
  const int e = errno;
  ::close(dir);
  if (!synced) return failed(e);
  return {};
}

}  // namespace

// Stored so that open_journal can work out the mark's path from it in a later run. A Journal that
// is already open keeps the path it has.
Result<void> record_served_pipe(const fs::path& folder, const fs::path& pipe) {
  return write_file_whole(folder / served_pipe_file_name, pipe.string(), 0600, true);
}

Result<Journal> open_journal(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + folder.string()));
  Journal journal{folder, folder / journal_file_name, {}, {}};
  auto pipe = read_system_text(folder / served_pipe_file_name);
  // A pipe record that is missing, empty or unreadable is no error; the mark is then simply not
  // kept.
  if (pipe && *pipe && !(*pipe)->empty()) journal.kill_switch_mark = ip::kill_switch_mark(**pipe);
  auto text = read_system_text(journal.path);
  // A journal that cannot be read stops here, unlike one whose content is damaged: that case goes
  // on with an empty list, and the file stays until the next save replaces or removes it.
  if (!text) return fail(std::move(text).error());
  if (*text) {
    auto changes = parse_journal_json(**text);
    if (changes) {
      journal.changes = std::move(*changes);
    } else {
      log.error("{} is damaged ({}); looking for Quorvel's marks instead", journal.path.string(),
                changes.error().text());
    }
  }
  // Corrects a mark that no longer fits the list, for example when a process ended after saving
  // the journal but before updating the mark.
  follow_kill_switch_mark(journal);
  return journal;
}

// The mark follows only a list that reached the disk, and trouble with the mark does not show in
// the result.
Result<void> save_journal(Journal& journal) {
  auto saved = save_records(journal);
  if (saved) follow_kill_switch_mark(journal);
  return saved;
}

// An equal record is not added twice, but it is saved again if the journal file has disappeared.
// When saving fails, the new record stays in the list in memory.
Result<void> record_change(Journal& journal, Change c) {
  for (const auto& existing : journal.changes) {
    if (existing == c) {
      std::error_code ec;
      if (fs::exists(journal.path, ec)) return {};
      return save_journal(journal);
    }
  }
  journal.changes.push_back(std::move(c));
  return save_journal(journal);
}

// nullopt takes the record out, and with it the mark once the list is saved.
Result<void> replace_kill_switch_record(Journal& journal, std::optional<change::KillSwitch> settings) {
  return replace_record(journal, std::move(settings));
}

Result<void> replace_exit_routes_record(Journal& journal, std::optional<change::ExitRoutes> routes) {
  return replace_record(journal, std::move(routes));
}

// Undoes our edits by their marks alone. A line that is the added-line mark goes together with the
// line after it; a line starting with the kept-line mark loses only that prefix; the rest is
// copied with its line ends. So kept mark plus "a", added mark, "b", "c" gives "a", "c".
std::string strip_marks(std::string_view text) {
  std::string out;
  bool drop_next = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // The last line may have no line end; it then reaches to the end of the text.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    at = next;
    // The line after the mark is dropped whatever it holds, even if it looks like a mark itself.
    if (drop_next) {
      drop_next = false;
      continue;
    }
    // Trailing blanks are ignored for the comparison only; a kept line is copied with them.
    std::string_view bare = line;
    while (!bare.empty() && blank_chars.find(bare.back()) != std::string_view::npos) bare.remove_suffix(1);
    if (bare == added_line_mark) {
      drop_next = true;
      continue;
    }
    if (line.size() >= kept_line_mark.size() && line.starts_with(kept_line_mark))
      line.remove_prefix(kept_line_mark.size());
    out.append(line);
  }
  return out;
}

// The way back without a record. A missing file, or one without marks, is left untouched, so
// calling this again does no harm.
Result<void> restore_file(const fs::path& path) {
  auto restoring = [&](Error e) { return fail(std::move(e).context("restoring " + path.string())); };
  auto text = read_system_text(path);
  if (!text) return restoring(std::move(text).error());
  if (!*text) return {};
  const std::string stripped = strip_marks(**text);
  if (stripped == **text) return {};
  // Outside a resolver folder the file stays, even if nothing is left in it.
  auto done = stripped.empty() && in_resolver_folder(path) ? remove_file(path) : write_whole(path, stripped);
  if (!done) return restoring(std::move(done).error());
  return {};
}

// Compares the file as it is now with both recorded texts, to tell our own writing, even when cut
// short, from an edit made by someone else since.
Result<void> restore_recorded_file(const change::File& record) {
  const fs::path path = record.path;
  auto restoring = [&](Error e) { return fail(std::move(e).context("restoring " + record.path)); };
  auto text = read_system_text(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return {};
  const std::string& now = **text;
  // A prefix is enough, because a write may have stopped partway: with an `after` of "abc", a file
  // holding "ab" or nothing at all is still taken as ours.
  if (record.after.starts_with(now)) {
    if (!record.before) {
      if (auto removed = remove_file(path); !removed) return restoring(std::move(removed).error());
      return {};
    }
    if (now == *record.before) return {};
    if (auto written = write_whole(path, *record.before); !written) return restoring(std::move(written).error());
    return {};
  }
  // The same for a restore that stopped partway: the file holds the start of `before`, and the
  // write is done again in full.
  if (record.before && record.before->starts_with(now)) {
    if (now == *record.before) return {};
    if (auto written = write_whole(path, *record.before); !written) return restoring(std::move(written).error());
    return {};
  }
  // The file fits neither text, so someone changed it afterwards. Only our marked lines are undone
  // and the other edits stay.
  return restore_file(path);
}

Result<void> restore_recorded_files(Journal& journal) {
  // Runs from the newest change to the oldest; counting down also keeps the remaining indexes
  // valid after an erase. Records of other kinds stay.
  for (std::size_t i = journal.changes.size(); i-- > 0;) {
    const auto* file = std::get_if<change::File>(&journal.changes[i]);
    if (!file) continue;
    QV_TRY(restore_recorded_file(*file));
    journal.changes.erase(journal.changes.begin() + static_cast<std::ptrdiff_t>(i));
    // Saved after each file, so when a later one fails the journal lists just the files still to
    // be restored.
    QV_TRY(save_journal(journal));
  }
  return {};
}

Result<void> write_recorded_file(Journal& journal, const fs::path& path, std::string_view content) {
  auto current = read_system_text(path);
  if (!current) return fail(std::move(current).error());
  if (*current && **current == content) return {};
  const std::string key = path.string();
  // One record for each path: the earlier one gives way to the record built below.
  std::erase_if(journal.changes, [&](const Change& c) {
    const auto* f = std::get_if<change::File>(&c);
    return f && f->path == key;
  });
  change::File record{key, std::nullopt, std::string(content)};
  if (*current) {
    // The marked edits are taken out first, so that they do not become part of the text to go back
    // to. If nothing remains in a resolver folder, `before` stays nullopt and restoring deletes
    // the file.
    std::string before = strip_marks(**current);
    if (!(before.empty() && in_resolver_folder(path))) record.before = std::move(before);
  }
  // Must come before the write. If the process ends in between, the record is there, and restoring
  // copes with a file that is untouched, half written or complete.
  QV_TRY(record_change(journal, record));
  auto written = write_whole(path, content);
  if (written) return {};
  // The write's error is kept while its effects are undone and the record is dropped. If the undo
  // fails, that error is returned instead and the record stays for a later try.
  Error error = std::move(written).error().context("writing " + key);
  QV_TRY(restore_recorded_file(record));
  std::erase_if(journal.changes, [&](const Change& c) { return c == Change(record); });
  QV_TRY(save_journal(journal));
  return fail(std::move(error));
}

}  // namespace quorvel::net
