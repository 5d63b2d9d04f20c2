/*
 * Holds the signed rules that a device believes for a network, in memory and, once a folder is
 * known, in one file there. Versions that arrive are checked against the held chain, or against
 * the version a ticket asked for when none is held, then swapped in and saved. Readers get shared
 * pointers to rules that are replaced and not edited, so they may go on using them after the lock
 * is gone. Where locks nest, state_mutex is taken before dir_mutex, and raise_changes is called
 * once the state's lock is released. Joining returns a snapshot with which restore_keeper can undo
 * it.
 */
#include "mesh/rules/keeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/questions.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::rules {

namespace fs = std::filesystem;

namespace {

// Keyed by device and network, so callers in one process that ask for the same pair share one
// keeper. Entries stay for the life of the process; leaving a network only clears the keeper's
// state.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<Bytes32, Bytes32>, std::shared_ptr<Keeper>> keepers;
};

Registry& registry() {
  static Registry r;
  return r;
}

Logger keeper_log() { return log_for(keeper_log_target); }

// Component by component, so that "a/b/" and "a//b" name "a/b".
bool same_dir(const fs::path& a, const fs::path& b) {
  // Only the text is compared: symbolic links and ".." are not resolved, so two spellings that
  // differ in those count as different folders.
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty() && c != ".") out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

// Returns a copy, so that the caller can work on files without holding the folder's lock.
std::optional<fs::path> keeper_dir(Keeper& k) {
  std::lock_guard lock(k.dir_mutex);
  return k.dir;
}

std::uint64_t newest_of(const KeeperState& s) { return s.rules ? s.rules->newest_number() : 0; }

// Thousands of devices and versions of the rules are some megabytes.
constexpr std::size_t saved_rules_limit = 256 * 1024 * 1024;

// An empty optional means that no file exists. Any other failure to read is an error, which keeps
// load from mistaking an unreadable file for a fresh start.
Result<std::optional<SavedRules>> read_saved_rules(const fs::path& dir, const Bytes32& network) {
  const fs::path path = dir / signed_rules_file;
  auto bytes = read_state_file(path, saved_rules_limit);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::not_found) return std::optional<SavedRules>{};
    return fail(fmt::format("{} is damaged", path.string()));
  }
  auto saved = QV_TRY(decode_saved_rules(network, *bytes, path));
  return std::optional<SavedRules>{std::move(saved)};
}

Result<void> write_saved_rules(const fs::path& dir, const Bytes32& network, const SavedRules& saved) {
  const ByteString bytes = encode_saved_rules(network, saved);
  const fs::path path = dir / signed_rules_file;
  const fs::path temporary = dir / (std::string(signed_rules_file) + ".new");
  std::error_code ignored;
  // A leftover of an interrupted write is cleared first. The new bytes then go to the temporary
  // name and are renamed over the old file, so a failed write leaves the previous rules in place.
  fs::remove(temporary, ignored);
  QV_TRY(write_private_file(temporary, bytes));
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("writing {}", path.string())));
  return {};
}

// The claims are not carried over here; load puts them back on the rules once these have passed
// their check.
proto::TrustState trust_state_of(const SavedRules& s) {
  proto::TrustState t;
  t.headers = s.headers;
  t.document = s.document;
  t.directory = s.directory;
  t.seals = s.seals;
  return t;
}

// Reads and checks the file without the state's lock, then installs the outcome under it in one
// step. Called after the keeper's folder is set, since the save below needs it.
void load(Keeper& k, const fs::path& dir) {
  const fs::path path = dir / signed_rules_file;
  std::error_code ec;
  (void)fs::status(path, ec);
  enum class Outcome { no_file, error, loaded } outcome = Outcome::loaded;
  std::optional<Error> error;
  std::optional<SavedRules> saved;
  std::shared_ptr<const CheckedRules> loaded;
  std::optional<Asked> asked;
  if (ec == std::errc::no_such_file_or_directory) {
    outcome = Outcome::no_file;
  } else if (ec) {
    outcome = Outcome::error;
    error = Error(ec.message()).context(fmt::format("looking for {}", path.string()));
  } else if (auto read = read_saved_rules(dir, k.network); !read) {
    outcome = Outcome::error;
    error = read.error();
  } else if (!*read) {
    outcome = Outcome::no_file;
  } else {
    saved = std::move(**read);
    asked = saved->asked;
    if (!saved->headers.empty()) {
      const proto::TrustState t = trust_state_of(*saved);
      if (auto checked = check_first_version(t)) {
        checked->claims = saved->claims;
        loaded = std::make_shared<CheckedRules>(std::move(*checked));
      } else if (auto unsealed = unsealed_newest_version(t)) {
        // Rules that lack only their post-quantum signatures are not used, but their number and
        // hash are kept as the version to ask for. The device then accepts just that version as
        // its first.
        keeper_log().warn("the saved rules lack post-quantum signatures ({}); this device asks for version {} again",
                          checked.error().text(), unsealed->number);
        asked = Asked{unsealed->number, unsealed->head};
      } else {
        outcome = Outcome::error;
        error = checked.error();
      }
    }
  }

  {
    std::lock_guard lock(k.state_mutex);
    KeeperState& s = k.state;
    if (outcome == Outcome::no_file) {
      // A folder without a file receives what memory already holds. An empty keeper writes
      // nothing.
      if (s.rules || s.asked) (void)keeper_save(k, s);
      return;
    }
    if (outcome == Outcome::error) {
      keeper_log().warn("the saved rules of the network cannot be used: {}", error->text());
      // This text makes keeper_save and keeper_accept_versions fail, so the damaged file is not
      // overwritten until keeper_join starts over. Rules already in memory stay.
      s.load_error = error->text();
      // A file does exist, even if unusable, so keeper_reset may later take its absence for a
      // deletion.
      s.saved = true;
    } else {
      // The newer side wins: with version 7 in memory and 5 in the file, 7 stays. A file without
      // usable rules clears those in memory.
      if (!loaded)
        s.rules = nullptr;
      else if (!s.rules || s.rules->newest_number() < loaded->newest_number())
        s.rules = loaded;
      s.asked = asked;
      s.name = saved->name;
      s.own_claim = saved->own_claim;
      s.saved = true;
    }
  }
  keeper_sync_own_routes(k);
  k.raise_changes();
}

void warn_unsaved(const Result<void>& saved) {
  if (!saved) keeper_log().warn("could not save the rules of the network: {}", saved.error().text());
}

}  // namespace

std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 and not a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The network's id goes first and decode_saved_rules compares it, so a file copied from another
// network's folder is refused as damaged.
ByteString encode_saved_rules(const Bytes32& network, const SavedRules& saved) {
  proto::Writer w;
  w.write_raw(network);
  proto::encode_value(w, saved);
  return std::move(w).take();
}

Result<SavedRules> decode_saved_rules(const Bytes32& network, std::span<const std::uint8_t> bytes,
                                      const fs::path& path) {
  proto::Reader r(bytes);
  Bytes32 id{};
  SavedRules saved;
  if (!proto::decode_value(r, id) || id != network || !proto::decode_value(r, saved))
    return fail(fmt::format("{} is damaged", path.string()));
  return saved;
}

std::shared_ptr<Keeper> shared_keeper(const Bytes32& device, const Bytes32& network,
                                      const std::optional<fs::path>& dir) {
  std::shared_ptr<Keeper> k;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto& slot = reg.keepers[{device, network}];
    if (!slot) slot = std::make_shared<Keeper>(network);
    k = slot;
  }
  // Without a folder the keeper comes back as it is, perhaps with a folder that an earlier caller
  // gave it.
  if (!dir) return k;
  {
    std::lock_guard lock(k->dir_mutex);
    // Loading happens only when the folder is new to this keeper; asking again with the same one
    // does not reread the file.
    if (k->dir && same_dir(*k->dir, *dir)) return k;
    k->dir = *dir;
  }
  load(*k, *dir);
  return k;
}

std::shared_ptr<const CheckedRules> keeper_rules(Keeper& k) {
  std::lock_guard lock(k.state_mutex);
  return k.state.rules;
}
// Also true while the device only knows which version to ask for and holds no rules yet.
bool keeper_has_rules(Keeper& k) {
  std::lock_guard lock(k.state_mutex);
  return k.state.rules || k.state.asked;
}
bool keeper_lists_device(Keeper& keeper, const Bytes32& device) {
  auto kept = keeper_rules(keeper);
  return kept && device_admitted_now(*kept, device, unix_now_ms());
}
std::shared_ptr<const std::vector<proto::Waiting>> keeper_waiting(Keeper& k) {
  std::lock_guard lock(k.state_mutex);
  return k.state.waiting;
}
std::shared_ptr<const std::vector<proto::Binding>> keeper_announced_pq_keys(Keeper& k) {
  std::lock_guard lock(k.state_mutex);
  return k.state.bindings;
}

// Searches the rules of the networks this device has keepers for, and the first that lists the
// peer decides. The keepers are collected first so that the registry's lock is free again before
// their state locks are taken.
std::optional<Bytes32> recorded_pq_key(const Bytes32& device, const Bytes32& peer) {
  std::vector<std::shared_ptr<Keeper>> mine;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [key, k] : reg.keepers)
      if (key.first == device) mine.push_back(k);
  }
  for (const auto& k : mine) {
    auto rules = keeper_rules(*k);
    if (!rules || !rules->document.pq) continue;
    for (const auto& [id, key_id] : rules->document.pq->keys)
      if (id == peer) return key_id;
  }
  return std::nullopt;
}

// The caller holds state_mutex, which is not taken here. Without a folder, or after leaving, this
// succeeds without writing and leaves the saved mark as it was.
Result<void> keeper_save(Keeper& k, KeeperState& s) {
  const auto dir = keeper_dir(k);
  if (!dir || s.left) return {};
  if (s.load_error) return fail(fmt::format("the saved rules are damaged: {}", *s.load_error));
  if (auto on_disk = read_saved_rules(*dir, k.network); on_disk && *on_disk) {
    const SavedRules& d = **on_disk;
    // A file of the same network name with a newer version is left alone and counts as saved:
    // version 9 on disk is not replaced by 7 from memory. Equal numbers are written, so a changed
    // claim still reaches the file.
    if (d.name == s.name && !d.headers.empty() && d.headers.back().header.number > newest_of(s)) {
      s.saved = true;
      return {};
    }
  }
  SavedRules saved;
  saved.name = s.name;
  saved.asked = s.asked;
  saved.own_claim = s.own_claim;
  if (s.rules) {
    saved.headers = s.rules->headers;
    saved.document = s.rules->document_bytes;
    saved.directory = s.rules->directory_bytes;
    saved.claims = s.rules->claims;
    saved.seals = s.rules->seals;
  }
  QV_TRY(write_saved_rules(*dir, k.network, saved));
  s.saved = true;
  return {};
}

// Puts back state and file together, under both locks, so that keeper_reset cannot look between
// the removal and the rewriting and see a deleted file. A snapshot without a file leaves the
// folder without one.
void restore_keeper(Keeper& k, KeeperSnapshot snapshot) {
  {
    std::lock_guard lock(k.state_mutex);
    // What a change begun before leaving held is not put back after it.
    if (k.state.left && !snapshot.state.left) return;
    k.state = std::move(snapshot.state);
    std::lock_guard dir_lock(k.dir_mutex);
    if (k.dir) {
      const fs::path path = *k.dir / signed_rules_file;
      std::error_code ignored;
      fs::remove(path, ignored);
      if (snapshot.file) {
        // Straight to the file: what it held is put back as it was.
        if (auto written = write_private_file(path, *snapshot.file); !written) {
          keeper_log().warn("could not save the rules of the network: {}", written.error().text());
          // Tells keeper_reset that the missing file was never written, so it saves again and does
          // not forget the rules.
          k.state.saved = false;
        }
      }
    }
  }
  k.raise_changes();
}

void forget_saved_rules(const fs::path& dir) {
  std::error_code ignored;
  fs::remove(dir / signed_rules_file, ignored);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& [key, k] : reg.keepers) {
    const auto mine = keeper_dir(*k);
    if (!mine || !same_dir(*mine, dir)) continue;
    {
      std::lock_guard state_lock(k->state_mutex);
      k->state = KeeperState{};
      // Stops keeper_save from bringing the file back and keeper_accept_versions from taking new
      // rules. keeper_join clears the mark.
      k->state.left = true;
    }
    k->raise_changes();
  }
}

// Copies the own_routes setting of the held rules into the flag for this folder. Without rules the
// flag stays as it is. It takes the state's lock itself, so callers must have released theirs.
void keeper_sync_own_routes(Keeper& k) {
  auto rules = keeper_rules(k);
  if (!rules) return;
  const bool own = rules->document.pq && rules->document.pq->own_routes;
  std::lock_guard lock(k.dir_mutex);
  save_pq_only_flag(own, k.dir);
}

// Returns true only when the rules changed. New waiting, checked or binding lists alone also raise
// a change but return false.
Result<bool> keeper_accept_versions(Keeper& k, const proto::TrustState& received) {
  bool changed = false, lists_changed = false;
  {
    std::lock_guard lock(k.state_mutex);
    KeeperState& s = k.state;
    if (s.left) return fail("this device left the network");
    if (s.load_error) return fail(fmt::format("the saved rules are damaged: {}", *s.load_error));
    const std::uint64_t now = unix_now_ms();
    Result<CheckedRules> checked = fail("");
    if (s.rules) {
      checked = check_rules_chain(*s.rules, received, now);
    } else {
      // The lines below read the first header, so an empty list must end here.
      if (received.headers.empty()) return fail("there are no rules to start with");
      // A ticket fixes both the number and the hash of the first version. Without one, the first
      // version only has to pass check_first_version.
      if (s.asked && (received.headers.front().header.number != s.asked->number ||
                      header_hash(received.headers.front().header) != s.asked->head))
        return fail("these are not the rules that this device's ticket is for");
      checked = check_first_version(received);
    }
    if (!checked) return fail(std::move(checked).error());
    // Claims and directory go into the checked copy before it is compared with the held rules. The
    // state is still untouched here, so a failure leaves it as it was.
    take_new_claims(*checked, received.claims, now);
    QV_TRY(keep_directory(*checked, received.directory));
    changed = !s.rules || !(*checked == *s.rules);
    // These three pointers are followed without a test, so a KeeperState must not hold null in
    // them. They are replaced below, not edited, so a reader keeps the list it already fetched.
    lists_changed = !(*s.waiting == received.waiting) || !(*s.checked == received.checked) ||
                    !(*s.bindings == received.bindings);
    s.waiting = std::make_shared<std::vector<proto::Waiting>>(received.waiting);
    s.checked = std::make_shared<std::vector<std::pair<Bytes32, std::uint64_t>>>(received.checked);
    s.bindings = std::make_shared<std::vector<proto::Binding>>(received.bindings);
    s.sealing = received.sealing;
    if (changed) {
      if (s.name.empty()) s.name = checked->document.name;
      s.rules = std::make_shared<CheckedRules>(std::move(*checked));
      // The new rules are in force even if the save fails; that is only logged.
      warn_unsaved(keeper_save(k, s));
    }
  }
  if (changed) keeper_sync_own_routes(k);
  if (changed || lists_changed) k.raise_changes();
  return changed;
}

Result<bool> keeper_apply_own_version(Keeper& k, const RulesVersions& versions) {
  auto held = keeper_rules(k);
  if (!held) return fail("this device has no signed rules yet");
  auto checked = QV_TRY(check_rules_chain(*held, as_trust_state(versions), unix_now_ms()));
  {
    std::lock_guard lock(k.state_mutex);
    KeeperState& s = k.state;
    // The check above ran without the lock, so the state is looked at again: another thread may
    // have installed this version or a later one, or the device may have left.
    if (!s.rules || s.rules->newest_number() >= checked.newest_number()) return false;
    s.rules = std::make_shared<CheckedRules>(std::move(checked));
    warn_unsaved(keeper_save(k, s));
  }
  keeper_sync_own_routes(k);
  k.raise_changes();
  return true;
}

Result<bool> keeper_accept_offered_versions(Keeper& k, const RulesVersions& versions) {
  if (auto held = keeper_rules(k)) {
    // Each new header must come from a signer listed in the one before it. If held version 4 lists
    // A and B, version 5 by A that lists A and C allows version 6 by C, while version 5 by D is
    // refused. This only filters; keeper_apply_own_version still checks the chain.
    const proto::Header* previous = &held->newest().header;
    for (const proto::SignedHeader& h : versions.headers) {
      if (h.header.number <= held->newest_number()) continue;
      if (std::find(previous->signers.begin(), previous->signers.end(), h.by) == previous->signers.end())
        return fail("a recovery code was used, and only the control plane can bring that version of the rules");
      previous = &h.header;
    }
  }
  return keeper_apply_own_version(k, versions);
}

Result<bool> keeper_apply_proposed_version(Keeper& k, const NextVersion& version) {
  // The proposal's own directory travels on: it is the list of people the
  // new document names, and without it the next draft could not begin.
  return keeper_accept_offered_versions(
      k, RulesVersions{version.headers, version.document, version.directory, version.seals});
}

// Held rules decide first, by their chain. Without them only the exact version asked for passes,
// and a keeper with neither refuses.
Result<void> keeper_check_first_header(Keeper& k, const proto::SignedHeader& header) {
  std::lock_guard lock(k.state_mutex);
  const KeeperState& s = k.state;
  if (s.rules) return check_header_against_chain(s.rules->headers, header);
  if (s.asked && s.asked->number == header.header.number && s.asked->head == header_hash(header.header)) return {};
  return fail("these are not the versions that this device asked for");
}

void keeper_set_status(Keeper& k, std::optional<std::string> status) {
  {
    std::lock_guard lock(k.state_mutex);
    auto& old = k.state.sync_error;
    // An unchanged status returns early, so a failure that repeats is logged and announced once.
    if (old == status) return;
    if (!status)
      keeper_log().info("the signed rules are up to date again");
    else
      keeper_log().warn("signed rules: {}", *status);
    old = std::move(status);
  }
  k.raise_changes();
}

// Prepares the keeper for joining and returns what it held before, so that the caller can pass it
// to restore_keeper if a later step fails.
Result<KeeperSnapshot> keeper_join(Keeper& k, const std::string& name, const std::optional<proto::TicketTrust>& ticket,
                                   const std::optional<OwnClaim>& claim) {
  KeeperSnapshot snapshot;
  {
    std::unique_lock lock(k.state_mutex);
    KeeperState& s = k.state;
    std::optional<fs::path> dir;
    {
      // Under the folder's lock: a file being put back is read whole or not yet.
      std::lock_guard dir_lock(k.dir_mutex);
      dir = k.dir;
      if (dir)
        if (auto bytes = read_state_file(*dir / signed_rules_file, saved_rules_limit)) snapshot.file = std::move(*bytes);
    }
    snapshot.state = s;
    const std::string current = s.rules ? s.rules->document.name : s.name;
    bool start_over = false, refuse = false;
    if (s.rules) {
      // A ticket names the network by id, so the id decides and a changed name does not matter.
      // Without a ticket only names can be compared: holding rules of "home" and joining "office"
      // is refused, unless the saved file is damaged, in which case the keeper starts over.
      if (ticket)
        start_over = ticket->network != s.rules->document.id;
      else if (current != name)
        (s.load_error ? start_over : refuse) = true;
    } else if (s.name != name) {
      // A version still being asked for protects the old network in the same way, but a ticket
      // overrides it.
      if (s.asked && !ticket && !s.load_error)
        refuse = true;
      else
        start_over = true;
    }
    if (refuse)
      return fail(fmt::format(
          "this device still belongs to the network {}, whose rules are signed, and the control plane says that it is "
          "{} now. If you mean to change networks, leave {} first",
          current, name, current));
    s.left = false;
    // Starting over also clears the error, without which the save below would fail.
    if (s.load_error) start_over = true;
    if (start_over) {
      if (dir) {
        std::lock_guard dir_lock(k.dir_mutex);
        std::error_code ignored;
        // A file left here could hold a newer version under the same name, and keeper_save would
        // then keep it.
        fs::remove(*dir / signed_rules_file, ignored);
      }
      s = KeeperState{};
      s.name = name;
    }
    if (!s.rules && ticket) s.asked = Asked{ticket->number, ticket->head};
    if (claim) s.own_claim = claim;
    if (auto saved = keeper_save(k, s); !saved) {
      // restore_keeper takes the state's lock itself, so it has to be released first.
      lock.unlock();
      restore_keeper(k, std::move(snapshot));
      return fail(std::move(saved).error());
    }
  }
  k.raise_changes();
  return snapshot;
}

// Takes a deleted file as the wish to forget the believed rules. Only a file known to be missing
// counts; any other error in looking leaves things as they are.
void keeper_reset(Keeper& k) {
  {
    // The state's lock first and for the whole reset, as a restore takes it:
    // a restore never lands between the look at the file and the clearing.
    std::lock_guard lock(k.state_mutex);
    {
      // Under the folder's lock, so that the moment between the removal and
      // the writing of a file being put back never reads as a deleted file.
      std::lock_guard dir_lock(k.dir_mutex);
      if (!k.dir) return;
      std::error_code ec;
      (void)fs::status(*k.dir / signed_rules_file, ec);
      if (ec != std::errc::no_such_file_or_directory) return;
    }
    KeeperState& s = k.state;
    if (!s.rules && !s.asked && !s.load_error) return;
    // The last state never reached the disk, so the missing file says nothing about a deletion and
    // is written now.
    if (!s.saved) {
      (void)keeper_save(k, s);
      return;
    }
    keeper_log().warn("the rules this device believed were reset; it believes the next ones it hears of");
    // The name outlives the reset, so a later ticketless join under it does not start over.
    std::string name = std::move(s.name);
    s = KeeperState{};
    s.name = std::move(name);
  }
  k.raise_changes();
}

// Gives the device's claim for as long as the held rules do not admit it, which includes having no
// rules at all.
std::optional<OwnClaim> keeper_own_admission(Keeper& k, const Bytes32& device) {
  std::lock_guard lock(k.state_mutex);
  const KeeperState& s = k.state;
  if (!s.own_claim) return std::nullopt;
  if (s.rules) {
    for (const Member& m : admitted_devices(*s.rules, unix_now_ms()))
      if (m.id == device) return std::nullopt;
  }
  return s.own_claim;
}

// Answers whether a check is due and records it in the same step, so two callers do not both get
// true. A device checked under version 7 is due again once version 8 is held or 600 seconds have
// passed. Without rules no check is due.
bool keeper_should_check_device(Keeper& k, const Bytes32& device) {
  std::uint64_t newest = 0;
  {
    std::lock_guard lock(k.state_mutex);
    if (!k.state.rules) return false;
    newest = k.state.rules->newest_number();
  }
  constexpr auto lifetime = std::chrono::seconds(600);
  // The steady clock keeps the lifetime right when the wall clock is set.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(k.checks_mutex);
  // Expired entries go before the lookup, so whatever is found below is still valid.
  std::erase_if(k.device_checks, [&](const auto& e) { return now - e.second.second >= lifetime; });
  auto it = k.device_checks.find(device);
  if (it != k.device_checks.end() && it->second.first == newest) return false;
  k.device_checks[device] = {newest, now};
  return true;
}

// Makes the next keeper_should_check_device return true again if rules are held. A recorded
// failure reason is left in place.
void keeper_forget_device_check(Keeper& k, const Bytes32& device) {
  std::lock_guard lock(k.checks_mutex);
  k.device_checks.erase(device);
}

// Keeps the latest reason for a device. Unlike the checks above, these do not expire after 600
// seconds.
void keeper_note_check_failure(Keeper& k, const Bytes32& device, std::string reason) {
  std::lock_guard lock(k.checks_mutex);
  k.check_failures[device] = std::move(reason);
}

std::optional<std::string> keeper_check_failure(Keeper& k, const Bytes32& device) {
  std::lock_guard lock(k.checks_mutex);
  auto it = k.check_failures.find(device);
  if (it == k.check_failures.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::mesh::rules
