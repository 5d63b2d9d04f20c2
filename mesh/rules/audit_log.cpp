/*
 * Walks an audit trail through a caller-supplied fetch, either to check it whole or to list
 * entries for display. The check verifies the signatures of a page in parallel, then feeds the
 * entries one by one, oldest first, into a shared LogCheck that keeps one chain per source.
 * Findings that a later removal note could explain stay in that state until finish_log_check
 * settles them and produces the tips for the next check. The listing functions share one forward
 * walk over an id range and turn its result newest first where needed. Both kinds of walk stop
 * with an error when the cursor does not advance.
 */
#include "mesh/rules/audit_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/rules/document.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::rules {

namespace {

constexpr std::string_view control_name = "control";
// The smallest and largest first window in page_audit_log_older. The minimum is also the number of
// entries below which a window counts as sparse.
constexpr std::uint64_t activity_window_min = 100;
constexpr std::uint64_t activity_window_max = 1000;

std::string stalled(std::uint64_t cursor) {
  return fmt::format("the control plane did not continue the audit log after entry {}", cursor);
}

// The signature problems; after one the record does not count in its chain.
std::optional<std::string> signature_problem(LogCheck& check, const AuditSource& source, SourceChain& chain,
                                             const SignedRecord& signed_record, bool verifies) {
  const auto& sig = signed_record.sig;
  // Comes first, so that a key taken from a signature that does not verify is never compared or
  // remembered.
  if (!verifies) return "the signature does not verify";
  // A signature of any other size has no post-quantum part, so there is no key to compare and
  // chain.pq_key stays as it was.
  if (sig.size() != audit_pq_sig_bytes) return std::nullopt;
  const crypto::Hash key_id = crypto::pq_key_id(audit_pq_public_key(sig));
  // Only devices have an entry in pq_keys. For the control plane, whose source is absent, the
  // comparison with its own earlier key below is the only one.
  if (source)
    if (auto recorded = check.pq_keys.find(*source); recorded != check.pq_keys.end() && recorded->second != key_id)
      return "the post-quantum signature is by another key than the rules record";
  if (chain.pq_key && *chain.pq_key != key_id)
    return "the post-quantum signature is by another key than earlier ones from here";
  // Reached only when no comparison objected, so a differing key never replaces the one the chain
  // already holds.
  chain.pq_key = key_id;
  return std::nullopt;
}

std::optional<std::string> chain_problem(const SourceChain& chain, const AuditRecord& r) {
  if (!chain.last) {
    // With no earlier record to link to, only sequence number 1 with an all-zero previous hash
    // passes.
    if (r.seq != 1 || r.prev != crypto::Hash{}) return "the log does not start at its first record";
    return std::nullopt;
  }
  const AuditRecord& last = *chain.last;
  if (r.log != last.log) return "a new log starts here (the machine lost its log file?)";
  // The UINT64_MAX test keeps last.seq + 1 from wrapping to 0, which would let a record numbered 0
  // pass as the successor.
  if (last.seq != UINT64_MAX && r.seq == last.seq + 1 && r.prev == audit_record_hash(last)) return std::nullopt;
  // With last.seq 7 and r.seq 10 this reports records 8..9. A repeated or lower number, or the
  // right number with the wrong previous hash, falls through to the general message.
  if (last.seq != UINT64_MAX && r.seq > last.seq + 1)
    return fmt::format("records {}..{} are missing", last.seq + 1, r.seq - 1);
  return "does not chain to the record before it";
}

// Entries of the control plane carry no source id, so their key comes from the check. The result
// refers into one of the two arguments and must not outlive it.
const proto::Bytes32& writer_of(const LogCheck& check, const AuditEntry& entry) {
  return entry.source_id ? *entry.source_id : check.control_id;
}

// Whether each entry's signatures verify, on a thread per processor for a
// long page, each thread with its own writers' keys.
std::vector<char> verify_page(const std::vector<AuditEntry>& entries, const LogCheck& check) {
  constexpr std::size_t least_per_thread = 64;
  // One char per entry, not vector<bool>: threads write neighbouring elements at the same time,
  // and packed bits would share a byte.
  std::vector<char> valid(entries.size());
  // Below 128 entries the calling thread works alone. The inner max covers hardware_concurrency()
  // returning 0 when the count is unknown.
  const std::size_t threads =
      std::clamp<std::size_t>(entries.size() / least_per_thread, 1, std::max(1u, std::thread::hardware_concurrency()));
  // Rounded up so that the ranges cover every entry: 200 entries on 3 threads give 67 each, that
  // is 0..66, 67..133 and 134..199. The min calls below keep the later ranges inside the page.
  const std::size_t per = (entries.size() + threads - 1) / threads;
  auto verify = [&entries, &check, &valid](std::size_t begin, std::size_t end) {
    // Kept per thread because a lookup may insert into the map, which would be a data race if the
    // threads shared one.
    WriterKeys keys;
    for (std::size_t i = begin; i < end; ++i)
      valid[i] = keys.verifies(entries[i].signed_.record, entries[i].signed_.sig, writer_of(check, entries[i]));
  };
  std::vector<std::jthread> workers;
  for (std::size_t t = 1; t < threads; ++t)
    workers.emplace_back(verify, std::min(entries.size(), t * per), std::min(entries.size(), (t + 1) * per));
  verify(0, std::min(entries.size(), per));
  return valid;
}

}  // namespace

const crypto::VerifyingKey* WriterKeys::find(const proto::Bytes32& writer) {
  auto it = keys_.find(writer);
  // A refused key is stored as an empty optional, so it too is examined only once. The pointer
  // returned stays valid as more writers are added, since std::map does not move its elements.
  if (it == keys_.end()) it = keys_.emplace(writer, crypto::VerifyingKey::from(writer)).first;
  return it->second ? &*it->second : nullptr;
}

bool WriterKeys::verifies(const AuditRecord& record, std::span<const std::uint8_t> sig, const proto::Bytes32& writer) {
  const crypto::VerifyingKey* key = find(writer);
  return key && audit_signature_verifies(record, sig, *key);
}

// Without rules or without their post-quantum part the map is empty, and signature_problem then
// compares a device's key only with its own earlier ones.
std::map<proto::Bytes32, crypto::Hash> pq_keys_of(const CheckedRules* rules) {
  std::map<proto::Bytes32, crypto::Hash> keys;
  if (rules && rules->document.pq)
    for (const auto& [device, key] : rules->document.pq->keys) keys[device] = key;
  return keys;
}

void check_audit_entry(LogCheck& check, const AuditEntry& entry) {
  check_audit_entry(check, entry,
                    check.keys.verifies(entry.signed_.record, entry.signed_.sig, writer_of(check, entry)));
}

// Entries of one source must arrive in chain order, because each is judged against the record
// before it. The steps are signature, link, checkpoint, then the update of the chain; a failed
// signature ends the work early.
void check_audit_entry(LogCheck& check, const AuditEntry& entry, bool signature_verifies) {
  ++check.checked;
  const AuditSource source = entry.source_id;
  const std::string name = entry.source.value_or(std::string(control_name));
  auto [at, first] = check.chains.try_emplace(source);
  SourceChain& chain = at->second;
  if (first) chain.name = name;
  const AuditRecord& r = entry.signed_.record;
  auto report = [&](std::string message) {
    check.problems.push_back(LogProblem{name, std::move(message), entry.id, r.seq, r.time_ms});
  };

  if (auto problem = signature_problem(check, source, chain, entry.signed_, signature_verifies)) {
    report(std::move(*problem));
    // The run before a bad signature can no longer be covered by a later checkpoint. The bad
    // record itself enters neither chain.count nor chain.last, and the next one is accepted
    // without a link test because its true predecessor was not accepted.
    chain.broken += chain.pending;
    chain.pending = 0;
    chain.resume = true;
    return;
  }

  std::optional<std::string> broken_link;
  if (chain.resume)
    chain.resume = false;
  else
    broken_link = chain_problem(chain, r);

  if (broken_link) {
    // Records before the break are given up and this one opens a new run. With 5 pending, broken
    // grows by 5 and pending becomes 1; a checkpoint two records later then covers 3.
    chain.broken += chain.pending;
    chain.pending = 1;
  } else {
    ++chain.pending;
  }
  std::optional<std::string> missed_checkpoint;
  // A post-quantum signature covers its own record, already counted in pending, and the unbroken
  // run before it. Otherwise a record of the same log 60,000 ms or more after the checkpoint is
  // reported, and the checkpoint time moves up to it so that the same gap is not reported again
  // for each following record.
  if (entry.signed_.sig.size() == audit_pq_sig_bytes) {
    chain.covered += chain.pending;
    chain.pending = 0;
    chain.checkpoint = {r.log, r.time_ms};
  } else if (chain.checkpoint && chain.checkpoint->first == r.log &&
             r.time_ms > add_saturating(chain.checkpoint->second, checkpoint_gap_ms)) {
    missed_checkpoint =
        "a checkpoint was due here, and the record has no post-quantum signature: it may have been cut off";
    chain.checkpoint = {r.log, r.time_ms};
  }

  const crypto::Hash hash = audit_record_hash(r);
  // Updated even after a broken link, so that one break yields one problem and the following
  // records are measured from here.
  chain.last = r;
  ++chain.count;
  // Meeting the exact record the previous check ended on settles that tip. Tips still in the map
  // at the end were not found again.
  if (auto tip = check.tips.find(source);
      tip != check.tips.end() && tip->second.log == r.log && tip->second.seq == r.seq && tip->second.hash == hash)
    check.tips.erase(tip);

  // A removal may have taken the start of the control plane's own log, so a broken link at its
  // first record does not disqualify a note. A later break or a missed checkpoint does. A later
  // acceptable note replaces an earlier one.
  const bool only_first_problem = !missed_checkpoint && (!broken_link || first);
  if (!source && only_first_problem)
    if (const auto* control = std::get_if<proto::audit_event::Control>(&r.event))
      if (auto note = removed_before_marker(control->action)) check.note = {std::move(*note), r.time_ms};

  if (broken_link) {
    if (first)
      check.first_problems[source] =
          FirstProblem{LogProblem{name, std::move(*broken_link), entry.id, r.seq, r.time_ms}, r.log, r.seq, r.prev};
    else
      report(std::move(*broken_link));
  }
  if (missed_checkpoint) report(std::move(*missed_checkpoint));
}

LogCheckResult finish_log_check(const LogCheck& check) {
  const RemovalNote* note = nullptr;
  if (check.note) {
    // The delay is 30 days. A note counts only if both its own record time and this machine's
    // clock are at least that far past before_ms; otherwise the whole note is ignored and nothing
    // is excused.
    const std::uint64_t limit = add_saturating(check.note->first.before_ms, removal_note_delay_ms);
    if (check.note->second >= limit && check.now_ms >= limit) note = &check.note->first;
  }
  const std::uint64_t before_ms = note ? note->before_ms : 0;
  auto first_item = [&](const AuditSource& source) -> const LastRemoved* {
    if (!note) return nullptr;
    for (const LastRemoved& item : note->removed)
      if (item.source == source) return &item;
    return nullptr;
  };

  std::vector<LogProblem> kept_first;
  for (const auto& [source, fp] : check.first_problems) {
    const LastRemoved* item = first_item(source);
    // The first record found must directly follow the last one removed: if the note names sequence
    // number 40, the record must be 41 in the same log, with the hash of 40 as its previous hash.
    const bool continues_removed =
        item && item->log == fp.log && item->seq != UINT64_MAX && item->seq + 1 == fp.seq && item->hash == fp.prev;
    if (!continues_removed) kept_first.push_back(fp.problem);
  }

  LogCheckResult result;
  std::vector<LogProblem> vanished;
  for (const auto& [source, tip] : check.tips) {
    const LastRemoved* item = first_item(source);
    // Within the same log, a tip is explained only if it is older than the removal time and lies
    // at or before the last removed record; at the same number the hashes must match too.
    const bool explained =
        tip.time_ms < before_ms && item &&
        (item->log != tip.log || tip.seq < item->seq || (tip.seq == item->seq && item->hash == tip.hash));
    if (explained) continue;
    // An unexplained tip is carried over, so the next check looks for it again. The loop over the
    // chains below leaves it in place and does not put the newer end of the chain over it.
    result.tips[source] = tip;
    vanished.push_back(LogProblem{tip.name, "was here at the last check and has been deleted or replaced since", 0,
                                  tip.seq, tip.time_ms});
  }

  result.problems = check.problems;
  result.problems.insert(result.problems.end(), kept_first.begin(), kept_first.end());
  result.problems.insert(result.problems.end(), vanished.begin(), vanished.end());

  for (const auto& [source, chain] : check.chains) {
    // A source whose records all failed their signatures has no last record, and so gets no new
    // tip.
    if (chain.last && !result.tips.count(source))
      result.tips[source] =
          CheckTip{chain.name, chain.last->log, chain.last->seq, chain.last->time_ms, audit_record_hash(*chain.last)};
    result.sources.emplace_back(chain.name, chain.count);
    result.covered += chain.covered;
    // Records still pending at the end have no later checkpoint, so they count as uncovered along
    // with the broken runs.
    result.uncovered += chain.pending + chain.broken;
  }
  result.checked = check.checked;
  return result;
}

Task<Result<LogCheckResult>> check_network_audit_log(AuditFetch fetch, std::map<AuditSource, CheckTip> tips,
                                                     proto::Bytes32 control_id,
                                                     std::map<proto::Bytes32, crypto::Hash> pq_keys,
                                                     std::shared_ptr<AuditCheckProgress> progress) {
  LogCheck check;
  check.tips = std::move(tips);
  check.control_id = control_id;
  check.pq_keys = std::move(pq_keys);
  // Read once before the first fetch, so the age of a removal note is judged against a single
  // moment however long the download takes.
  check.now_ms = unix_now_ms();
  const auto executor = co_await boost::asio::this_coro::executor;
  std::uint64_t cursor = 0;
  for (;;) {
    AuditQuery query;
    query.after_id = cursor;
    query.oldest_first = true;
    query.limit = audit_page_entries;
    auto page = co_await fetch(query);
    if (!page) co_return fail(std::move(page).error());
    // The signatures are verified away from the run time's threads, the
    // chains then followed here in order; a long trail must not keep the
    // other tasks of the run time waiting.
    const auto& entries = page->entries;
    // The lambda borrows the page and the check. That works because this coroutine is suspended
    // until the result is back and changes neither meanwhile.
    const std::vector<char> valid = co_await run_blocking([&entries, &check] { return verify_page(entries, check); });
    for (std::size_t i = 0; i < page->entries.size(); ++i) {
      check_audit_entry(check, page->entries[i], valid[i] != 0);
      // Gives way to other tasks after each 16 entries and at the end of the page: a page of 40
      // yields after 16, 32 and 40.
      if ((i + 1) % audit_check_batch == 0 || i + 1 == page->entries.size())
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    if (!page->entries.empty() && progress) {
      progress->checked = check.checked;
      progress->last_id = page->entries.back().id;
      if (progress->repaint) progress->repaint();
    }
    if (!page->next) break;
    // A control plane that answers with the same page again would keep the
    // check going forever.
    if (*page->next <= cursor) co_return fail(stalled(cursor));
    cursor = *page->next;
  }
  co_return finish_log_check(check);
}

namespace {

// The entries with ids in (cursor, before) that the query admits, oldest
// first, handed to `take` page by page. Each page asks for no more than
// the ids left between the cursor and `before`, at most 1000.
Task<Result<void>> walk_forward(const AuditFetch& fetch, const AuditQuery& query, std::uint64_t cursor,
                                std::uint64_t before, const std::function<void(std::vector<AuditEntry>)>& take) {
  // Both bounds are exclusive, so a difference of 1 leaves nothing to ask for. The inner test
  // avoids an unsigned underflow when the cursor is at or past the end. From cursor 10 to before
  // 14 the ids 11 to 13 remain, and the limit is 3.
  while ((cursor < before ? before - cursor : 0) > 1) {
    AuditQuery page_query = query;
    page_query.after_id = cursor;
    page_query.oldest_first = true;
    page_query.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(before - cursor - 1, audit_page_entries));
    auto page = co_await fetch(page_query);
    if (!page) co_return fail(std::move(page).error());
    // A server may send more than was asked; what lies past the window is
    // not this walk's.
    std::erase_if(page->entries, [&](const AuditEntry& e) { return e.id >= before; });
    // An empty page is not handed on, but the walk continues while the answer names a next cursor,
    // since a filter may admit nothing in one stretch.
    if (!page->entries.empty()) take(std::move(page->entries));
    if (!page->next) break;
    if (*page->next <= cursor) co_return fail(stalled(cursor));
    cursor = *page->next;
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> page_audit_log_each(AuditFetch fetch, AuditQuery query, std::uint64_t after,
                                       std::optional<std::uint64_t> below,
                                       std::function<void(std::vector<AuditEntry>)> take) {
  co_return co_await walk_forward(fetch, query, after, below.value_or(UINT64_MAX), take);
}

Task<Result<std::vector<AuditEntry>>> page_audit_log(AuditFetch fetch, AuditQuery query, std::uint64_t after,
                                                     std::optional<std::uint64_t> below) {
  std::vector<AuditEntry> entries;
  std::function<void(std::vector<AuditEntry>)> gather = [&entries](std::vector<AuditEntry> page) {
    if (entries.empty())
      entries = std::move(page);
    else
      entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  };
  auto paged = co_await walk_forward(fetch, query, after, below.value_or(UINT64_MAX), gather);
  if (!paged) co_return fail(std::move(paged).error());
  // The walk gathers oldest first, so one reversal at the end gives newest first. If any page
  // fails, the pages already gathered are dropped with it.
  std::reverse(entries.begin(), entries.end());
  co_return entries;
}

Task<Result<std::vector<AuditEntry>>> page_audit_log_older(AuditFetch fetch, AuditQuery query, std::uint64_t before,
                                                           std::uint64_t want) {
  std::vector<AuditEntry> entries;
  before = std::max<std::uint64_t>(before, 1);
  std::uint64_t window = std::clamp(want, activity_window_min, activity_window_max);
  while (before > 1 && entries.size() < want) {
    // Windows adjoin without overlap. With before 500 and want 150, the first covers ids 350..499
    // and before becomes 350; had it held fewer than 100 entries, the next window would be 600 and
    // reach down to id 1.
    const std::uint64_t start = std::max<std::uint64_t>(window < before ? before - window : 0, 1);
    auto got = co_await page_audit_log(fetch, query, start - 1, before);
    if (!got) co_return fail(std::move(got).error());
    // A sparse window (a filter that admits few) is widened, past 1000
    // ids: only each page's question stays within 1000 rows.
    if (got->size() < activity_window_min) window = window >= (std::uint64_t{1} << 62) ? UINT64_MAX : window * 4;
    entries.insert(entries.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    before = start;
  }
  co_return entries;
}

Task<Result<std::vector<AuditEntry>>> load_activity(AuditFetch fetch, AuditQuery query) {
  // The probe only finds the highest id that the filters admit; its entries are fetched again
  // below. Any lower bound in the query is dropped so that it cannot hide the newest entries.
  AuditQuery probe = query;
  probe.after_id.reset();
  probe.oldest_first = false;
  probe.limit = activity_probe_entries;
  auto newest = co_await fetch(probe);
  if (!newest) co_return fail(std::move(newest).error());
  std::uint64_t top = 0;
  for (const AuditEntry& e : newest->entries) top = std::max(top, e.id);

  std::optional<std::uint64_t> no_bound;
  auto entries = co_await page_audit_log(fetch, query, top, no_bound);
  if (!entries) co_return fail(std::move(entries).error());
  // Entries that arrived after the probe count toward the 200 rows: with 3 of them, 197 older ones
  // are wanted. At 200 or more, no older ones are fetched.
  const std::uint64_t want = entries->size() >= activity_rows ? 0 : activity_rows - entries->size();
  if (want > 0) {
    // The bound is exclusive, so top + 1 makes the probe's newest entry part of the older ones.
    // Appending these after the newer entries keeps the list newest first.
    const std::uint64_t before = top == UINT64_MAX ? UINT64_MAX : top + 1;
    auto older = co_await page_audit_log_older(fetch, query, before, want);
    if (!older) co_return fail(std::move(older).error());
    entries->insert(entries->end(), std::make_move_iterator(older->begin()), std::make_move_iterator(older->end()));
  }
  co_return std::move(*entries);
}

}  // namespace quorvel::mesh::rules
