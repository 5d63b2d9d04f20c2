// Propose: an admin's device hands in the next versions of the rules, or the
// first version that turns signed rules on. The control server signs nothing;
// it checks the run against the newest stored version, keeps only versions
// that carry the directory of people, and remembers newer versions it could
// not keep, so that nobody can skip them afterwards.
//
// The chain check (one ed25519 signature and possibly one ML-DSA-65 seal per
// version) runs with the store unlocked, against the newest version read
// under the lock; the store is then locked again, and when another version
// got in meanwhile the request starts over on the new state.

#include <fmt/format.h>

#include <algorithm>

#include "control/signed/describe_change.hpp"
#include "control/signed/handlers.hpp"
#include "control/signed/trust_checks.hpp"
#include "control/store/devices.hpp"
#include "control/wire/access.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/signatures.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::signed_rules {

namespace {

using proto::ControlErrorCode;

// A check that lost its race this often answers Behind with what is stored.
constexpr int max_check_rounds = 4;

// Copies the parts instead of moving them, because the caller goes on reading the versions and may
// have to check them again in another round.
proto::TrustState received_state(const Versions& v) {
  proto::TrustState s;
  s.headers = v.headers;
  s.document = v.document;
  s.directory = v.directory;
  s.seals = v.seals;
  return s;
}

// Comparing the newest headers is how serve_propose notices that another version was stored while
// it checked without the lock.
bool same_version(const store::Known& a, const store::Known& b) {
  return a.newest().header == b.newest().header;
}

// Gives null when the selector names no device, or when no machine has that name. The pointer
// leads into the document, which must outlive it.
const mesh::rules::Member* machine_named(const mesh::rules::Document& doc, const proto::Selector& selector) {
  const std::string* name = mesh::rules::selected_device_name(selector);
  if (!name) return nullptr;
  for (const mesh::rules::Member& m : doc.devices)
    if (m.name == *name && m.place == proto::Place::Machine) return &m;
  return nullptr;
}

// Looks only at rules whose id is not stored yet, so a rule that is already there does not block
// every later change to the network.
Refusable<void> check_machine_rules(const store::Known& stored, const store::Known& fresh, const Caller& caller) {
  auto refuse_rule = [&](std::string text) {
    trust_log().info("a rule from a machine was refused by={} network={}", caller.name, caller.network_name);
    return refused(ControlErrorCode::Invalid, std::move(text));
  };
  for (const proto::Rule& r : fresh.document.access) {
    if (std::any_of(stored.document.access.begin(), stored.document.access.end(),
                    [&](const proto::Rule& s) { return s.id == r.id; }))
      continue;
    // The name is looked up in the new document, so a machine added or renamed in the same run is
    // recognised too.
    if (const auto* m = machine_named(fresh.document, r.spec.from))
      return refuse_rule(fmt::format(
          "machines get ports only: {} is a machine, and rule #{} would let it {} on other devices; let it reach "
          "ports of other machines with a rule between machines",
          m->name, r.id, proto::permissions_text(r.spec.allow)));
  }
  for (const proto::PortRule& r : fresh.document.ports) {
    if (std::any_of(stored.document.ports.begin(), stored.document.ports.end(),
                    [&](const proto::PortRule& s) { return s.id == r.id; }))
      continue;
    if (const auto* m = machine_named(fresh.document, r.spec.from))
      return refuse_rule(fmt::format(
          "{} is a machine, and rules for ports are for client devices: rule #{} would do nothing; add a rule "
          "between machines instead",
          m->name, r.id));
  }
  return {};
}

// The size is checked first, so a document over the limit is refused before it is compared. A
// failed comparison is refused with its own text, apart from the case where the comparison
// succeeds and finds parts missing.
Refusable<void> check_newer_parts(const store::Known& stored, const Versions& versions, const Caller& caller) {
  if (versions.document.size() > mesh::rules::max_document_bytes)
    return refused(ControlErrorCode::Invalid, "the rules document is too large");
  auto lacks = mesh::rules::lacks_parts_of(stored.document_bytes, versions.document);
  if (!lacks) return refused(ControlErrorCode::Invalid, lacks.error().text());
  if (*lacks) {
    trust_log().info("a change by an older program was refused by={} network={}", caller.name, caller.network_name);
    return refused(ControlErrorCode::Invalid,
                   "an admin's device with a newer version of Quorvel changed this network before, and this version "
                   "would undo a part of that without knowing; update Quorvel on this device, and then try again");
  }
  return {};
}

// Carries what the log and the audit need out of the locked block, since record_audit takes the
// store itself. `first` and `last` are the numbers newly stored, which can be a shorter range than
// the one sent.
struct Stored {
  store::Known before;
  store::Known after;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool recovering = false;
  bool signer = false;
  bool admin_by_rules = false;
};

// Reached when the network had no signed rules at the time of the look in serve_propose. That
// function has already refused an empty run, which taking the front header here relies on. The
// chain check runs before the lock is taken.
Reply first_version(const ControlServer& server, const Caller& caller, const Versions& versions) {
  if (!caller.person || !caller.admin || caller.status != Status::Active)
    return refused(ControlErrorCode::Forbidden, "only admin devices can do this");
  auto checked = mesh::rules::check_first_version(received_state(versions));
  if (!checked) return refused(ControlErrorCode::Invalid, checked.error().text());
  const proto::SignedHeader& h = versions.headers.front();
  // The run must be a single version numbered 1, signed by the caller, with the caller among its
  // signers and with a directory. The device that turns signed rules on can therefore also sign
  // the next version.
  if (versions.headers.size() != 1 || h.header.number != 1 || h.header.before != Bytes32{} || h.by != caller.id ||
      !is_signer(versions.headers, caller.id) || !checked->directory)
    return refused(ControlErrorCode::Invalid, "this is no first version of the rules");
  {
    auto store = server.lock_store();
    // The lock was released since serve_propose looked, so another device may have stored a first
    // version meanwhile. That one stands, and the caller learns its number.
    if (QV_STORE_REFUSE(store::store_load_trust(store, caller.network)))
      return proto::trust_answer::Behind{
          QV_STORE_REFUSE(store::store_load_trust(store, caller.network))->newest_number()};
    if (!QV_STORE_REFUSE(store::load_rules_context(store, caller.network, *checked)))
      return proto::trust_answer::Behind{0};
    QV_STORE_ANSWER(store::store_save_trust(store, caller.network, versions.headers, *checked, server.now_ms()));
  }
  trust_log().info("rules are signed from now on by={} network={}", caller.name, caller.network_name);
  record_audit(server, caller.network, caller.id,
               fmt::format("turned on signed rules {} a recovery code: from now on only admins' devices change the "
                           "network (fingerprint {})",
                           h.header.recovery ? "with" : "without", signers_fingerprint(h.header)));
  server::announce_change(server, caller.network);
  return proto::trust_answer::Done{};
}

}  // namespace

// Each round reads the state under the lock, checks the run without it, then locks again and saves
// only if the newest version is still the one checked against. The early answers cover runs that
// are already stored, that conflict with what is stored, or that start too late. Logging, audit
// and the announcement follow once the store is released.
Reply serve_propose(const ControlServer& server, const Caller& asked, const Versions& versions) {
  if (versions.headers.empty()) return refused(ControlErrorCode::Invalid, "there is no version");
  const proto::SignedHeader& last_header = versions.headers.back();
  const std::uint64_t last = last_header.header.number;
  const std::uint64_t first = versions.headers.front().header.number;

  // The result of the costly check is kept together with the state it was made against, and is
  // used again only while that state's newest header is unchanged.
  std::optional<store::Known> checked_against;
  std::optional<store::Known> fresh;
  Caller caller = asked;
  for (int round = 0;; ++round) {
    const std::uint64_t now = server.now_ms();
    std::optional<store::Known> known;
    bool signer = false, recovering = false, recovery_signed = false, admin_by_rules = false;
    {
      auto store = server.lock_store();
      // The record is read anew in each round, so that a change to the device since the request
      // came in, or since the last round, counts in the access checks.
      auto record = caller_record(store, asked.id, now);
      if (!record) {
        if (record.error().code == ControlErrorCode::NotEnrolled)
          return refused(ControlErrorCode::Forbidden, "this device is not enrolled");
        return quorvel::unexpected<proto::ControlError>(record.error());
      }
      caller = std::move(*record);
      known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
      // Leaving the loop also releases the store, which first_version then locks itself.
      if (!known) break;
      const store::Known& k = *known;
      const std::uint64_t n = k.newest_number();
      signer = in_signers(k, caller.id);
      if (!signer) {
        auto proved = recovering_key(server, caller.id);
        // The proved key must equal the recovery key of the newest version, so a proof made for a
        // code that was replaced since does not count.
        recovering = proved && k.newest().header.recovery && *proved == *k.newest().header.recovery;
      }
      recovery_signed = first_unlisted_signer(k.headers, versions.headers);
      const bool names_caller = is_signer(versions.headers, caller.id);
      admin_by_rules = recovery_signed && names_caller && is_admin_by_rules(k, caller);
      // Two kinds of caller skip the normal access check: a device that proved the current
      // recovery code, and an admin by the rules who hands in a recovery-signed run that names it
      // as a signer.
      if (!recovering && !(recovery_signed && names_caller && admin_by_rules))
        QV_REFUSAL_TRY(check_rules_access(store, caller, k));
      // Nothing in the run is newer. With 5 stored and a run of 3 to 5, an equal header 5 answers
      // Done, so sending the same run twice does no harm; a different header 5 answers Behind{5}.
      if (n >= last) {
        if (last_header.header == k.newest().header) return proto::trust_answer::Done{};
        return proto::trust_answer::Behind{n};
      }
      // There must be no gap: with 5 stored, a run may start at 6 or overlap from below, but one
      // starting at 7 answers Behind{5}.
      if (n + 1 < first) return proto::trust_answer::Behind{n};
    }

    // The checks that cost: outside the store's lock.
    if (!checked_against || !same_version(*checked_against, *known)) {
      QV_REFUSAL_TRY(check_newer_parts(*known, versions, caller));
      auto result = mesh::rules::check_rules_chain(*known, received_state(versions), now);
      if (!result) return refused(ControlErrorCode::Invalid, result.error().text());
      if (result->document.name != known->document.name)
        return refused(ControlErrorCode::Invalid, "the network has another name");
      store::Known checked_known = std::move(*result);
      QV_REFUSAL_TRY(check_machine_rules(*known, checked_known, caller));
      // Set only after every check has passed, together with `fresh`, so the code below can rely
      // on `fresh` holding a value.
      checked_against = *known;
      fresh = std::move(checked_known);
    }

    // A run can be kept when it brings a directory that was also read into the checked state, and
    // when a recovery-signed run comes from a device that proved the code or is an admin by the
    // rules.
    const bool keepable = !versions.directory.empty() && fresh->directory &&
                          !(recovery_signed && !recovering && !admin_by_rules);
    const bool recovery_mark = recovery_signed && !recovering && !admin_by_rules;
    Stored stored_run;
    {
      auto store = server.lock_store();
      auto again = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
      if (!again || !same_version(*again, *known)) {
        // Rounds count from 0, so the fourth lost race is the one that gives up. The number is 0
        // if the rules are gone altogether.
        if (round + 1 >= max_check_rounds)
          return proto::trust_answer::Behind{again ? again->newest_number() : 0};
        continue;
      }
      const std::uint64_t n = known->newest_number();
      {
        auto memory = trust_memory(server);
        // Taken while the store is held. Code that needs both locks must take them in this order,
        // or two requests could wait for each other.
        std::lock_guard lost_lock(memory->lost_mutex);
        for (bool mark : {false, true}) {
          // The entry left by a recovery-signed run is weighed only against other recovery-signed
          // runs, so it does not hold up ordinary changes.
          if (mark && !recovery_signed) continue;
          auto it = memory->lost.find({caller.network, mark});
          if (it == memory->lost.end()) continue;
          const auto& entry = it->second;
          const bool shown = std::any_of(versions.headers.begin(), versions.headers.end(), [&](const auto& h) {
            return h.header.number == entry.number && mesh::rules::header_hash(h.header) == entry.hash;
          });
          // With 5 stored and version 8 remembered, a keepable run of 6 to 7 is refused, while 6
          // to 8 passes if its version 8 has the remembered hash. A run that cannot be kept is
          // refused here only if it ends at or below the remembered number, so it cannot replace a
          // newer entry with an older one.
          if (entry.number > n && !shown && (keepable || entry.number >= last))
            return refused(ControlErrorCode::Internal,
                           fmt::format("the control plane lost versions {} to {} of the rules, and other devices "
                                       "know them already. Use an admin's device that knows them first, and then "
                                       "try again",
                                       n + 1, entry.number));
        }
        if (!keepable) {
          trust_log().info("rules are newer and cannot be kept by={} network={} version={}", caller.name,
                           caller.network_name, last);
          if (recovery_mark && caller.person)
            return refused(ControlErrorCode::Forbidden,
                           "a recovery code only works on a device where an admin signed in");
          // The newest number and hash are remembered although the run is refused, and later runs
          // are then held against them. A person's device with an unproved recovery run has
          // returned above and leaves no entry.
          memory->lost[{caller.network, recovery_mark}] = {last, mesh::rules::header_hash(last_header.header)};
          if (recovery_mark)
            return refused(ControlErrorCode::Forbidden,
                           "a recovery code only works on a device where an admin signed in");
          return refused(ControlErrorCode::Invalid, "the list of people is missing, which only admins' devices have");
        }
        // Matches on the network alone, so both the ordinary and the recovery entry go.
        std::erase_if(memory->lost, [&](const auto& e) { return e.first.first == caller.network; });
      }
      if (recovering) {
        // The recovery code lets a device put itself in charge and nobody else, so the last
        // version must list exactly one signer, the caller.
        const auto& signers = last_header.header.signers;
        if (signers.size() != 1 || signers.front() != caller.id)
          return refused(ControlErrorCode::Invalid, "with the recovery code a device can only name itself");
      }
      std::vector<proto::SignedHeader> new_headers;
      // Versions already stored are left out: with 5 stored and a run of 4 to 7, versions 6 and 7
      // are saved. The list cannot be empty, because a run ending at or below n was answered
      // earlier, and front() and back() below rely on that.
      for (const proto::SignedHeader& h : versions.headers)
        if (h.header.number > n) new_headers.push_back(h);
      QV_STORE_ANSWER(store::store_save_trust(store, caller.network, new_headers, *fresh, now));
      // The proof is dropped only after the save succeeded, so a failed save does not cost the
      // device its proof.
      if (recovering) forget_recovering(server, caller.id);
      stored_run = {*known, *fresh, new_headers.front().header.number, new_headers.back().header.number,
                    recovering, signer, admin_by_rules};
    }
    trust_log().info("rules changed by={} network={} version={}", caller.name, caller.network_name, last);
    const bool several = stored_run.last > stored_run.first;
    // This extra record is written when the sentences below would not show how the versions
    // arrived: several at once, brought by a device that is neither signer nor recovering, or by
    // an admin by the rules with a recovery-signed run. A signer handing in one version gets just
    // the sentences.
    if (several || (!stored_run.signer && !stored_run.recovering) || stored_run.admin_by_rules)
      record_audit(server, caller.network, caller.id,
                   fmt::format("gave the control plane versions {} to {} of the rules", stored_run.first,
                               stored_run.last));
    // Compares the state before the whole run with the state after it, so something added and
    // removed again within the run gives no sentence.
    for (const std::string& sentence : describe_rules_change(stored_run.before, stored_run.after, now))
      record_audit(server, caller.network, caller.id, sentence);
    server::announce_change(server, caller.network);
    return proto::trust_answer::Done{};
  }
  // The loop is left this way only when no signed rules are stored; its other exits return.
  return first_version(server, caller, versions);
}

}  // namespace quorvel::signed_rules
