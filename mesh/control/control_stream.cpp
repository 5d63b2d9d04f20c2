#include "mesh/control/control_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "mesh/connection_half.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

Task<Result<void>> send_locked(SharedSend& send, std::span<const std::uint8_t> body) {
  auto permit = co_await send.lock.acquire();
  if (!permit) co_return fail(std::move(permit).error());
  auto wrote = co_await proto::write_frame(*send.stream, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return Result<void>{};
}

Task<void> control_stream_reader(std::unique_ptr<RecvStream> recv, Channel<ControlStreamItem> items) {
  for (;;) {
    auto read = co_await proto::read_frame_or_end(*recv, proto::MAX_FRAME_LEN);
    if (!read) {
      (void)co_await items.send(fail(read.error().text()));
      break;
    }
    // A clean end of the stream: the channel closes ("watch stream ended").
    if (!*read) break;
    const std::vector<std::uint8_t>& body = **read;
    auto message = proto::decode_control_stream_message(body);
    if (!message) {
      if (proto::is_newer_kind(body, watch_message_kinds)) continue;
      (void)co_await items.send(fail(fmt::format(
          "decode: {} (the other side runs another version of Quorvel: one of the two needs an update)",
          message.error().text())));
      break;
    }
    auto sent = co_await items.send(std::move(*message));
    if (!sent) break;
  }
  items.close();
}

bool reports_on(const std::optional<proto::Reports>& server, const std::optional<bool>& rules) {
  if (!server) return false;
  return rules ? *rules : server->on;
}

// ---- the registry of connection halves ----

std::uint64_t HalfRegistry::new_writer() {
  std::lock_guard lock(mutex_);
  return next_writer_++;
}

bool HalfRegistry::combined_locked() const {
  return std::any_of(writers_.begin(), writers_.end(), [](const auto& w) { return w.second; });
}

bool HalfRegistry::set_writer(std::uint64_t writer, bool on) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    writers_[writer] = on;
    const bool combined = combined_locked();
    changed = combined != reporting_;
    reporting_ = combined;
    if (changed && !combined) halves_.clear();
  }
  if (changed) notifier_.notify_all();
  return changed;
}

bool HalfRegistry::remove_writer(std::uint64_t writer) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    writers_.erase(writer);
    const bool combined = combined_locked();
    changed = combined != reporting_;
    reporting_ = combined;
    if (!reporting_) halves_.clear();
  }
  if (changed) notifier_.notify_all();
  return changed;
}

bool HalfRegistry::reporting() const {
  std::lock_guard lock(mutex_);
  return reporting_;
}

void HalfRegistry::mark_all_due() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : halves_) entry.due = true;
  }
  notifier_.notify_all();
}

void HalfRegistry::mark_due(const std::optional<proto::OtherEnd>& other) {
  if (!other) return mark_all_due();
  const auto* device = std::get_if<proto::other_end::Device>(&*other);
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : halves_) {
      const auto& end = entry.current.other;
      const bool named = device ? (std::holds_alternative<proto::other_end::Device>(end) &&
                                   std::get<proto::other_end::Device>(end).id == device->id)
                                : end.index() == other->index();
      if (named) entry.due = true;
    }
  }
  notifier_.notify_all();
}

void HalfRegistry::update(const proto::Half& half) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    if (!reporting_) return;
    auto [it, fresh] = halves_.try_emplace(half.connection, Entry{half, std::nullopt, true});
    auto& entry = it->second;
    if (!fresh) {
      entry.current = half;
      if (!entry.reported || half_changed(*entry.reported, half)) entry.due = true;
    }
    due = entry.due;
  }
  if (due) notifier_.notify_all();
}

void HalfRegistry::remove(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  halves_.erase(connection);
}

std::optional<proto::Half> HalfRegistry::take_due() {
  std::lock_guard lock(mutex_);
  if (!reporting_) return std::nullopt;
  for (auto& [id, entry] : halves_) {
    if (!entry.due) continue;
    entry.due = false;
    entry.reported = entry.current;
    return entry.current;
  }
  return std::nullopt;
}

std::shared_ptr<HalfRegistry> half_registry() {
  static const auto registry = std::make_shared<HalfRegistry>();
  return registry;
}

// ---- the writer ----

namespace {

enum Branch : int { server_branch, rules_branch, report_branch };

template <class Reader>
Task<int> changed_or_closed(Reader& reader, int changed, int closed) {
  co_return (co_await reader.changed()) ? changed : closed;
}

Task<int> report_wait(const HalfRegistry& registry, std::uint64_t seen) {
  co_await registry.wait(seen);
  co_return 0;
}

// A branch that is not watched: waits until the race is over.
Task<int> never() {
  Notifier none;
  co_await none.wait(none.epoch());
  co_return 0;
}

std::array<Branch, 3> random_order() {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::array<Branch, 3> order{server_branch, rules_branch, report_branch};
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

}  // namespace

Task<HalvesWait> run_halves_reporter(HalfRegistry& registry, ServerReports::Reader& server,
                                     RulesReports::Reader* rules, bool want_report) {
  using namespace boost::asio::experimental::awaitable_operators;
  enum Outcome : int { changed, gone, rules_gone, report };
  for (;;) {
    const auto seen = registry.epoch();
    // What is ready now, in a random order, so that no branch starves the others.
    for (const auto branch : random_order()) {
      switch (branch) {
        case server_branch:
          if (server.has_changed()) co_return halves_wait::Changed{};
          break;
        case rules_branch:
          if (rules && rules->has_changed()) co_return halves_wait::Changed{};
          break;
        case report_branch:
          if (want_report) {
            if (auto half = registry.take_due()) co_return halves_wait::Report{std::move(*half)};
          }
          break;
      }
    }
    auto server_wait = changed_or_closed(server, changed, gone);
    auto rules_wait = rules ? changed_or_closed(*rules, changed, rules_gone) : never();
    auto due_wait = want_report ? report_wait(registry, seen) : never();
    auto race = std::move(server_wait) || std::move(rules_wait) || std::move(due_wait);
    auto won = co_await std::move(race);
    const int outcome = std::visit([](int v) { return v; }, won);
    // A due half is taken on the next round, under the random order.
    if (won.index() == report_branch) continue;
    if (outcome == gone) co_return halves_wait::Gone{};
    if (outcome == rules_gone) co_return halves_wait::RulesGone{};
    co_return halves_wait::Changed{};
  }
}

Task<void> control_stream_writer(std::shared_ptr<SharedSend> send, ServerReports server, RulesReports rules,
                                 std::shared_ptr<HalfRegistry> registry) {
  auto server_reader = server.reader();
  auto rules_reader = rules.reader();
  bool rules_watched = true;
  bool first_pass = true;
  const auto writer = registry->new_writer();
  for (;;) {
    const bool on = reports_on(server_reader.get(), rules_reader.get());
    const bool combined_changed = registry->set_writer(writer, on);
    if (on) {
      // Another stream may have had every half already: this one needs them too.
      if (first_pass && !combined_changed) registry->mark_all_due();
      first_pass = false;
    }
    auto waited = co_await run_halves_reporter(*registry, server_reader, rules_watched ? &rules_reader : nullptr, on);
    if (std::holds_alternative<halves_wait::Gone>(waited)) break;
    if (std::holds_alternative<halves_wait::RulesGone>(waited)) {
      rules_watched = false;
      continue;
    }
    auto* due = std::get_if<halves_wait::Report>(&waited);
    if (!due) continue;
    auto permit = co_await send->lock.acquire();
    if (!permit) break;
    // Reports may have been turned off while this one waited for the lock.
    if (!reports_on(server.get(), rules.get())) continue;
    const proto::StreamReport report = proto::stream_report::Half{std::move(due->half)};
    const auto body = proto::encode_body(report);
    if (body.size() > proto::MAX_FRAME_LEN) break;
    auto wrote = co_await proto::write_frame(*send->stream, body);
    if (!wrote) break;
  }
  registry->remove_writer(writer);
}

}  // namespace quorvel::mesh
