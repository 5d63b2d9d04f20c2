/*
 * Keeps a signed, hash-chained audit log in a file that is rotated by size. check_audit_log reads
 * the existing file, finds where the chain ended and hands that state with an open descriptor to
 * an AuditLog. append_audit_record then works under the log's mutex: it numbers and links the
 * event, bounds its texts, signs it, rotates if due, writes the line and remembers the record. The
 * rest of the state, such as the last record, the checkpoint time and the file size, changes in
 * that same locked section. Failures to write or rotate are logged and not returned to the caller.
 */
#include "daemon/audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "daemon/audit/audit_line.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;
namespace ev = proto::audit_event;

namespace {

// Budget for a command's arguments. Two words cut to 8192 bytes cost 8200 each and leave 8176,
// which still holds a third of 8168 bytes.
constexpr std::size_t argv_budget_bytes = 24'576;
constexpr std::size_t argv_word_limit = 8192;
// Charged for each word, so that empty arguments use up the budget too: 3072 of them fill it.
constexpr std::size_t argv_word_overhead = 8;

const Logger& log() {
  static const Logger logger = log_for("quorveld::audit");
  return logger;
}

// The shift clears the top bit, so an id stays below 2^63. Without random bytes the clock gives
// the id.
std::uint64_t new_log_id(Clock& clock) {
  const auto bytes = crypto::random_array<8>();
  if (!bytes) return clock.now_ms() >> 1;
  std::uint64_t value = 0;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value >> 1;
}

// O_APPEND puts each write at the end of the file as it is then. The mode 0600 applies when this
// call creates the file and does not change an existing one.
int open_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// write may take fewer bytes than offered, so the rest is offered again. An interrupted call is
// repeated, and a write of 0 bytes is an error because the loop would otherwise not end.
Result<void> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::write_zero);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

// ---- bounding the event's texts -------------------------------------------------

void make_valid(std::string& text) {
  if (utf8_lossy(text) != text) text = utf8_lossy(text);
}

// Handles the field types that carry text; numbers, flags and the like match no branch and stay as
// they are.
template <class T>
void make_texts_valid(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    make_valid(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) make_valid(*value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (auto& word : value) make_valid(word);
  } else if constexpr (std::is_same_v<T, proto::Outcome>) {
    std::visit([](auto& o) { make_valid(std::get<0>(o.qv_fields())); }, value);
  }
}

void cut(std::string& text, std::size_t limit = audit_text_limit) { text = cut_audit_text(std::move(text), limit); }
void cut(proto::Outcome& outcome) {
  std::visit([](auto& o) { cut(std::get<0>(o.qv_fields())); }, outcome);
}

// Arguments within the budget, each cut to 8 KiB; the first that does not
// fit and all after it become one summary word.
void bound_argv(std::vector<std::string>& argv) {
  std::size_t left = argv_budget_bytes;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The cost is that of the word after cutting, so a very long argument takes 8200 of the budget
    // and not its full size.
    const std::size_t cost = std::min(argv[i].size(), argv_word_limit) + argv_word_overhead;
    if (cost <= left) {
      left -= cost;
      cut(argv[i], argv_word_limit);
      continue;
    }
    crypto::Blake3Hasher hasher;
    // The hash covers the uncut words, each after its length in eight bytes, lowest byte first.
    // The lengths mark the borders: "ab", "c" and "a", "bc" give different hashes.
    for (std::size_t k = i; k < argv.size(); ++k) {
      std::array<std::uint8_t, 8> length{};
      std::uint64_t n = argv[k].size();
      for (auto& b : length) b = static_cast<std::uint8_t>(n), n >>= 8;
      hasher.update(length);
      hasher.update({reinterpret_cast<const std::uint8_t*>(argv[k].data()), argv[k].size()});
    }
    const std::string summary =
        fmt::format("[{} more arguments, blake3 {}]", argv.size() - i, crypto::to_hex(hasher.finish()));
    // The summary must be made before this, as it needs the words that are dropped here. Nothing
    // after the first misfit is kept, even if it is short, so the words that remain are an
    // unbroken beginning of the command.
    argv.resize(i);
    argv.push_back(summary);
    return;
  }
}

}  // namespace

fs::path rotated_audit_log(const fs::path& log_path) {
  fs::path out = log_path;
  out += ".1";
  return out;
}

// Drops the oldest records until both limits hold, but keeps the newest even when it alone is over
// the byte limit. recent.bytes must stay the sum of the stored line lengths, or the subtraction
// below would go wrong.
void push_recent(RecentAuditRecords& recent, proto::SignedRecord record, std::size_t line_bytes) {
  recent.records.emplace_back(std::move(record), line_bytes);
  recent.bytes += line_bytes;
  while (recent.records.size() > 1 &&
         (recent.records.size() > audit_recent_records || recent.bytes > audit_recent_bytes)) {
    recent.bytes -= recent.records.front().second;
    recent.records.pop_front();
  }
}

std::string cut_audit_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  // A first dropped byte of the form 10xxxxxx means the cut falls inside a UTF-8 character, so it
  // moves back to that character's start. With limit 4, "abc€" has the second byte of the euro
  // sign at index 4; keep becomes 3 and "abc" is left.
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
  // Size and hash are those of the whole text, so a full copy kept elsewhere can be matched to the
  // cut one. The limit bounds the kept part, and the marker comes on top of it.
  const auto hash = crypto::blake3({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string out = text.substr(0, keep);
  out += fmt::format(" [cut; {} bytes, blake3 {}]", text.size(), crypto::to_hex(hash));
  return out;
}

proto::AuditEvent bounded_audit_event(proto::AuditEvent event) {
  // Runs before the cutting because cut_audit_text finds character borders by UTF-8's byte
  // patterns, and the hashes in its markers should cover the text as made valid.
  std::visit([](auto& e) { proto::for_each_field(e, [](std::string_view, auto& field) { make_texts_valid(field); }); },
             event);
  // An event type without its own entry goes to the last lambda, so a new type with free text
  // needs an entry here to be bounded.
  std::visit(Overload{
                 [](ev::Denied& e) { cut(e.request); },
                 [](ev::Exec& e) {
                   bound_argv(e.argv);
                   if (e.cwd) cut(*e.cwd);
                   cut(e.outcome);
                 },
                 [](ev::ShellStart& e) {
                   cut(e.program);
                   cut(e.outcome);
                 },
                 [](ev::Stat& e) {
                   cut(e.path);
                   cut(e.outcome);
                 },
                 [](ev::List& e) {
                   cut(e.path);
                   cut(e.outcome);
                 },
                 [](ev::Download& e) {
                   cut(e.path);
                   cut(e.outcome);
                 },
                 [](ev::Upload& e) {
                   cut(e.path);
                   cut(e.outcome);
                 },
                 [](ev::ScreenStart& e) { cut(e.outcome); },
                 [](ev::ScreenEnd& e) { cut(e.reason); },
                 [](ev::PortClose& e) { cut(e.reason); },
                 [](ev::NetworkEnd& e) { cut(e.reason); },
                 [](ev::DeviceOpen& e) {
                   cut(e.port);
                   cut(e.outcome);
                 },
                 [](ev::DeviceClose& e) {
                   cut(e.port);
                   cut(e.reason);
                 },
                 [](ev::UsbImport& e) {
                   cut(e.busid);
                   cut(e.device);
                   cut(e.outcome);
                 },
                 [](ev::UsbRelease& e) {
                   cut(e.busid);
                   cut(e.reason);
                 },
                 [](ev::RunAsPassword& e) {
                   cut(e.account);
                   cut(e.outcome);
                 },
                 // Rejected, ShellAttach, ShellEnd, Revoked, Control, RejectedMore, PortOpen,
                 // NetworkUse, SubnetUse, SubnetEnd, ExitUse, ExitEnd: written unchanged.
                 [](auto&) {},
             },
             event);
  return event;
}

// Members are initialised in the order the class declares them: path_ has to come before state_,
// which moves the state away, and latest_ after it, since it reads state_. A log without records
// starts latest_ at 0, one below the first number given out.
AuditLog::AuditLog(crypto::SecretKey key, State state, AuditLogOptions options)
    : key_(std::move(key)),
      options_(options),
      path_(state.path),
      state_(std::move(state)),
      latest_(state_.last ? state_.last->seq : 0) {}

AuditLog::~AuditLog() {
  if (state_.fd >= 0) ::close(state_.fd);
}

// Closes the file, renames it over the previous rotated one, so that a single older file is kept,
// and opens a new one. If the rename fails, the same file is opened again and its size brings the
// next append back here.
void AuditLog::rotate() {
  if (state_.fd >= 0) ::close(state_.fd);
  state_.fd = -1;
  std::error_code ec;
  fs::rename(state_.path, rotated_audit_log(state_.path), ec);
  if (ec) log().warn("rotating the audit log: {}", ec.message());
  const int fd = open_for_append(state_.path);
  // file_bytes keeps its old value when the open fails, so the next append finds the size still
  // over the limit and tries again. Until then write_line has no descriptor and returns early.
  if (fd < 0) {
    log().warn("reopening the audit log after rotation: {}", Error::from_errno(errno).text());
    return;
  }
  state_.fd = fd;
  state_.file_bytes = size_of(fd);
}

void AuditLog::write_line(std::string_view line) {
  if (state_.fd < 0) return;
  // Line and line feed go out in one buffer, so that a line is not normally split over two writes.
  std::string bytes(line);
  bytes += '\n';
  auto written = write_whole(state_.fd, bytes);
  if (written && options_.sync_each_record) written = sync_data(state_.fd);
  if (!written) {
    log().warn("writing the audit log: {}", written.error().text());
    return;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The addition stops at the maximum instead of wrapping to a small size, which would put off the
  // rotation.
  state_.file_bytes = state_.file_bytes > max - bytes.size() ? max : state_.file_bytes + bytes.size();
}

void append_audit_record(AuditLog& audit, std::optional<proto::EndpointId> peer, proto::AuditEvent event) {
  std::uint64_t seq = 0;
  {
    // Held from choosing the number to storing the record, so that numbers, hash links and lines
    // in the file have the same order under concurrent calls.
    std::lock_guard lock(audit.mutex_);
    AuditLog::State& state = audit.state_;
    proto::SignedRecord signed_record;
    proto::AuditRecord& record = signed_record.record;
    record.log = state.log;
    // The first record gets number 1 and keeps the default prev; later ones carry the hash of the
    // record before them, which ties the chain together.
    record.seq = seq = state.last ? state.last->seq + 1 : 1;
    record.time_ms = audit.options_.clock->now_ms();
    if (state.last) record.prev = mesh::rules::audit_record_hash(*state.last);
    record.peer = peer;
    record.event = bounded_audit_event(std::move(event));

    bool checkpoint = false;
    if (!state.checkpoint_ms) {
      checkpoint = audit.post_quantum();
    } else {
      // A clock set back gives 0 here; a plain subtraction would wrap to a huge span and force a
      // checkpoint.
      const std::uint64_t since = record.time_ms > *state.checkpoint_ms ? record.time_ms - *state.checkpoint_ms : 0;
      checkpoint = since >= audit_checkpoint_every_ms;
    }
    if (checkpoint) state.checkpoint_ms = record.time_ms;
    // Signing comes after the record's fields are set, as a later change would no longer match the
    // signature.
    signed_record.sig = mesh::rules::sign_audit_record(record, audit.key_, checkpoint);

    const std::string line = audit_line_text(signed_record);
    // The size so far is tested, not the size with this line. With a limit of 1000, a file of 990
    // takes a line of 300 and the next append rotates it.
    if (state.file_bytes >= audit.options_.rotate_bytes) audit.rotate();
    audit.write_line(line);
    // Copied before the next line moves signed_record away, because record is a reference into it.
    state.last = record;
    push_recent(state.recent, std::move(signed_record), line.size());
  }
  // The new number is announced after the mutex is released, when the record is already in the
  // state, so a reader who sees it can find the record there.
  audit.latest_.set(seq);
}

// Lines that cannot be read are counted and skipped, and the last readable one becomes the end to
// which new records are linked.
Result<std::shared_ptr<AuditLog>> check_audit_log(const fs::path& path, const crypto::SecretKey& key,
                                                  AuditLogOptions options) {
  AuditLog::State state;
  state.path = path;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint;  // log, time_ms
  std::size_t bad_lines = 0;

  struct stat st {};
  // A path that stat cannot find starts an empty log; a file that is there but cannot be read is
  // an error, so that its chain is not silently begun anew.
  if (::stat(path.c_str(), &st) == 0) {
    const auto bytes = QV_TRY(read_state_file(path, audit_read_limit));
    for (auto& line : read_audit_lines(bytes)) {
      if (!line.record) {
        ++bad_lines;
        continue;
      }
      proto::SignedRecord& record = *line.record;
      // A checkpoint is recognised by the length of its signature. This must be looked at before
      // the record is moved into the recent list.
      if (record.sig.size() == mesh::rules::audit_pq_sig_bytes)
        checkpoint = std::pair{record.record.log, record.record.time_ms};
      state.last = record.record;
      push_recent(state.recent, std::move(record), line.bytes);
    }
  }
  if (bad_lines > 0)
    log().warn("audit log has lines that do not verify; run `quorveld audit --verify` file={} bad_lines={}",
               path.string(), bad_lines);

  state.fd = open_for_append(path);
  if (state.fd < 0) return fail(Error::from_errno(errno));
  state.file_bytes = size_of(state.fd);
  // An existing log keeps its id over a restart and its numbers go on from the last record; a new
  // id is drawn when there is none.
  state.log = state.last ? state.last->log : new_log_id(*options.clock);
  // A checkpoint of another log id does not count for this one, so the next append then decides as
  // for a log without a checkpoint.
  if (checkpoint && checkpoint->first == state.log) state.checkpoint_ms = checkpoint->second;
  // From here on the AuditLog owns the descriptor and closes it in its destructor.
  return std::make_shared<AuditLog>(key, std::move(state), options);
}

}  // namespace quorvel::daemon
