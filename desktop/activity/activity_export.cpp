/*
 * Fetches the audit log page by page, turns it into records on worker threads and writes the
 * matching ones as a CSV file. activity_export_job drives this: each fetched page goes to a
 * RecordBuilder, which works on it while the next page is on its way. Once the pages are in, the
 * blocking part collects the records, fills in devices, filters, sorts and writes. Rows are
 * formatted in parallel too, but reach the file in the order of the sorted list.
 */
#include "desktop/activity/activity_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/activity/activity_jobs.hpp"
#include "desktop/activity/activity_view.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/rules/audit_log.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/audit_sentences.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// The records of the fetched pages, built while later pages are fetched:
// checking a signature per record is most of an export's work. Each page is
// cut into slices that workers take in turn, one worker per slice waiting,
// up to a worker per processor; each worker checks a writer's key once.
class RecordBuilder {
 public:
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
  // allowed.
  explicit RecordBuilder(const proto::EndpointId& control)
      : control_(control), most_workers_(std::max(1u, std::thread::hardware_concurrency())) {}
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;
  // Slices nobody has taken are dropped, so giving up waits only for those in hand. The workers
  // must be joined before the members go, since they use the pages, the mutex and the queue.
  ~RecordBuilder() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    stop();
  }

  void add(std::vector<proto::AuditEntry> entries) {
    {
      std::lock_guard lock(mutex_);
      auto& page = pages_.emplace_back();
      page.entries = std::move(entries);
      // The records get their full size up front, so workers fill them by index and the vector
      // never moves under a slice's pointer.
      page.records.resize(page.entries.size());
      // A page of 600 entries becomes slices of 250, 250 and 100.
      for (std::size_t from = 0; from < page.entries.size(); from += slice_entries) {
        const std::size_t count = std::min(slice_entries, page.entries.size() - from);
        queue_.push_back(Slice{page.entries.data() + from, page.records.data() + from, count});
      }
      // Threads are added only while there are fewer of them than queued slices, so a short log
      // starts few. New workers wait on the mutex until this block ends.
      while (workers_.size() < most_workers_ && workers_.size() < queue_.size())
        workers_.emplace_back([this] { work(); });
    }
    ready_.notify_all();
  }

  // Every record, newest first as the page lists them (the pages come
  // oldest first); waits for the workers.
  std::vector<ActivityRecord> finish() {
    // After the join no worker is left, so the pages are read here without the lock. Call this
    // after the last add.
    stop();
    std::size_t total = 0;
    for (const auto& page : pages_) total += page.records.size();
    std::vector<ActivityRecord> records;
    records.reserve(total);
    // Both loops run backwards: pages holding 1, 2 and 3, 4 come out as 4, 3, 2, 1.
    for (auto page = pages_.rbegin(); page != pages_.rend(); ++page)
      for (auto r = page->records.rbegin(); r != page->records.rend(); ++r) records.push_back(std::move(*r));
    pages_.clear();
    return records;
  }

 private:
  static constexpr std::size_t slice_entries = 250;
  struct Page {
    std::vector<proto::AuditEntry> entries;
    std::vector<ActivityRecord> records;
  };
  struct Slice {
    proto::AuditEntry* entries;
    ActivityRecord* records;
    std::size_t count;
  };

  void work() {
    WriterKeys keys;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // An empty queue after the wait means the builder was closed. Queued slices are thus
      // finished before a worker ends.
      if (queue_.empty()) return;
      const Slice slice = queue_.front();
      queue_.pop_front();
      // Slices never overlap, so the building itself needs no lock, and other workers can take
      // theirs meanwhile.
      lock.unlock();
      for (std::size_t i = 0; i < slice.count; ++i)
        slice.records[i] = build_activity_record(std::move(slice.entries[i]), control_, keys);
      lock.lock();
    }
  }

  // The workers finish what is queued, then end.
  void stop() {
    // The threads are moved into this local so that they are joined as it goes out of scope, after
    // the mutex is released and the workers are woken. Joining under the lock would deadlock,
    // because a worker needs it to see closed_. A second call finds no threads and does nothing
    // more.
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      workers.swap(workers_);
    }
    ready_.notify_all();
  }

  const proto::EndpointId control_;
  const std::size_t most_workers_;
  // A deque keeps each page where it is while more come.
  std::deque<Page> pages_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Slice> queue_;
  bool closed_ = false;
  std::vector<std::jthread> workers_;
};

// Indexed by the number from record_kind, so the order must follow those numbers; a number past
// the end gives an empty field.
constexpr std::string_view kind_words[] = {"", "command", "shell", "screen", "file", "port", "refused", "network"};

// 1500 gives "1970-01-01T00:00:01.500Z". Rows are made on several threads, hence gmtime_r with its
// own buffer instead of gmtime.
std::string utc_stamp(std::uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// A write may take only part of the bytes, so the loop goes on with what is left. A write of 0
// bytes is an error here, as retrying it could go on forever.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) return fail(std::string("the file accepted nothing"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The formula check comes first, so -5 becomes "'-5" in quotes even though it holds no comma.
// Quotes inside a quoted field are doubled: a"b becomes "a""b".
std::string csv_field(std::string_view field) {
  auto doubled = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    return out;
  };
  if (!field.empty() && std::string_view("+-=@\t\r").find(field.front()) != std::string_view::npos)
    return "\"'" + doubled(field) + "\"";
  if (field.find_first_of("\n\r\",") != std::string_view::npos) return "\"" + doubled(field) + "\"";
  return std::string(field);
}

std::string activity_csv_row(const ActivityRecord& r, const People& people, const Problems& problems) {
  const auto& rec = r.entry.signed_.record;
  const auto kind = record_kind(rec.event);
  // Both must hold: the entry's own chain flag, and no problem known for its id.
  const bool chain = r.entry.chain_ok && !problems.contains(r.entry.id);
  // The order must match the columns of activity_csv_header.
  const std::string fields[] = {
      utc_stamp(rec.time_ms),
      r.person ? person_name(people, *r.person) : "",
      r.person.value_or(""),
      r.device.value_or(""),
      r.machine().value_or("control"),
      std::string(kind < std::size(kind_words) ? kind_words[kind] : ""),
      mesh::rules::describe_audit_event(rec.event),
      r.signature_valid ? "true" : "false",
      chain ? "true" : "false",
      fmt::format("{:016x}", rec.log),
      std::to_string(rec.seq),
      r.device_id ? crypto::to_hex(*r.device_id) : "",
      crypto::to_hex(mesh::rules::audit_record_hash(rec)),
  };
  std::string line;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += ',';
    line += csv_field(fields[i]);
  }
  return line;
}

Result<void> export_activity_csv(const fs::path& path, std::span<const ActivityRecord* const> records,
                                 const People& people, const Problems& problems) {
  // The lines are made in parts on several threads, then written in order.
  constexpr std::size_t least_per_thread = 2000;
  // With 5000 records and 8 processors, 5000 / 2000 gives 2 threads and the rounded-up chunk is
  // 2500. Fewer than 4000 records stay on one thread, and an empty list still gets one part.
  const std::size_t threads =
      std::clamp<std::size_t>(records.size() / least_per_thread, 1, std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t chunk = (records.size() + threads - 1) / threads;
  std::vector<std::string> parts(threads);
  {
    auto make = [&](std::size_t part) {
      std::string& text = parts[part];
      const std::size_t from = part * chunk, to = std::min(records.size(), from + chunk);
      text.reserve(200 * (to - from));
      for (std::size_t i = from; i < to; ++i) {
        text += activity_csv_row(*records[i], people, problems);
        text += "\r\n";
      }
    };
    // The end of this block joins the threads, so the parts are complete before they are written.
    // Each thread touches only its own part.
    std::vector<std::jthread> others;
    for (std::size_t part = 1; part < threads; ++part) others.emplace_back(make, part);
    make(0);
  }
  const std::string name = path.string();
  // open stops at the first NUL, so such a name would create a different file from the one
  // reported.
  if (name.find('\0') != std::string::npos)
    return fail(fmt::format("creating {}: file name contained an unexpected NUL byte", name));
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("creating {}: {}", name, std::strerror(errno)));
  auto written = write_all(fd, "\xEF\xBB\xBF" + std::string(activity_csv_header) + "\r\n");
  for (const auto& text : parts)
    if (written) written = write_all(fd, text);
  ::close(fd);
  if (!written) return fail(fmt::format("writing {}: {}", name, written.error().text()));
  return {};
}

std::optional<fs::path> download_folder() {
  std::error_code ec;
  if (auto xdg = files::xdg_download_dir(); xdg && fs::is_directory(*xdg, ec)) return xdg;
  return files::home_folder();
}

Task<Result<std::string>> activity_export_job(mesh::RulesClient client, ActivityFilter filter, People people,
                                              Problems problems) {
  const auto folder = download_folder();
  if (!folder) co_return fail(std::string("there is no downloads folder on this computer"));
  // Read once and used for the query, the file name and the filter, so the time window is the same
  // in all three.
  const std::uint64_t now = wall_now_ms();
  // One connection for all the pages; each page is checked while the next
  // is fetched.
  auto fetch = mesh::audit_pages_on_one_connection(client);
  auto builder = std::make_unique<RecordBuilder>(client.control);
  // The callback holds a bare pointer, so the builder must outlive the fetch.
  std::function<void(std::vector<proto::AuditEntry>)> take = [b = builder.get()](std::vector<proto::AuditEntry> page) {
    b->add(std::move(page));
  };
  auto fetched =
      co_await mesh::rules::page_audit_log_each(fetch, activity_query(filter, now), 0, std::nullopt, std::move(take));
  fetch = nullptr;  // closes the connection
  if (!fetched) {
    // Destroying the builder waits for its workers, so it goes through run_blocking as well.
    co_await run_blocking([&builder] { builder.reset(); });
    co_return fail(std::move(fetched).error());
  }
  const auto stamp = local_text(local_time_of(now), "%Y%m%d-%H%M%S");
  const fs::path path = *folder / ("quorvel-activity-" + stamp + ".csv");
  std::size_t kept = 0;
  Result<void> written;
  co_await run_blocking([&] {
    std::vector<ActivityRecord> records = builder->finish();
    builder.reset();
    // This runs on all records before the filter, so that matching sees the devices filled in.
    fill_unknown_devices(records);
    // Newest first; the records stay where they are and only their places
    // are sorted.
    std::vector<const ActivityRecord*> shown;
    shown.reserve(records.size());
    for (const auto& r : records)
      if (record_matches(filter, r, people, problems, now)) shown.push_back(&r);
    // Records with the same millisecond are ordered by id, higher first, so the result does not
    // depend on how the sort treats ties.
    std::sort(shown.begin(), shown.end(), [](const ActivityRecord* a, const ActivityRecord* b) {
      if (a->time_ms() != b->time_ms()) return a->time_ms() > b->time_ms();
      return a->entry.id > b->entry.id;
    });
    kept = shown.size();
    written = export_activity_csv(path, shown, people, problems);
  });
  if (!written) co_return fail(std::move(written).error());
  co_return fmt::format("{} saved to {}", count_noun(kept, "record", "records"), path.string());
}

}  // namespace quorvel::desktop
