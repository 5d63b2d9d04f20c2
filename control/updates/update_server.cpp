/*
 * Serves the update protocol, one request per connection. An accepted connection is admitted,
 * gives one stream, and passes to an Exchange, which reads one frame, picks a handler and sends
 * the answers. Publishing and promoting rest on release signatures and share one semaphore; device
 * questions rest on enrolment, and downloads have a semaphore of their own. Disk and database work
 * goes to the blocking pool, and waits on the peer have time limits. A refusal is an ordinary
 * answer, while a failed Result ends the stream and is logged.
 */
#include "control/updates/update_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_pieces.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/timeout.hpp"
#include "control/server/frames.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "mesh/control/release_signatures.hpp"
#include "mesh/control/update_service.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"

namespace quorvel::updates {
namespace fs = std::filesystem;
namespace ua = proto::update_answer;
namespace ur = proto::update_request;

// Shared through a shared_ptr: a running accept keeps its own reference, so the store and the
// semaphores outlive the server object for as long as a connection is being served.
struct UpdateServer::Inner {
  Inner(server::ControlServer c, ReleaseStore s, UpdateTimeLimits l)
      : control(std::move(c)), store(std::move(s)), limits(l) {}
  server::ControlServer control;
  ReleaseStore store;
  UpdateTimeLimits limits;
  // A place is held by a local in the handler's coroutine and is given back when that handler
  // ends, on whichever path it returns.
  Semaphore downloads{download_places};
  // Taken by both publish and promote, so that neither changes the stored records while the other
  // is between its checks and its writes.
  Semaphore publishing{publishing_places};
};

namespace {

// This covers the request frame alone; a published payload follows as raw bytes outside it. A
// promotion names a signed release for each platform, and they have to fit in this size together.
inline constexpr std::size_t max_update_request_bytes = 4096;
inline constexpr std::uint64_t download_reset_code = 1;
// The device gets this fixed text, and the actual cause goes to the log.
inline constexpr std::string_view storage_failure_text = "control plane storage error";

Logger update_log() { return log_for("quorvel_control::update"); }

proto::UpdateAnswer refused(std::string text) { return ua::Refused{std::move(text)}; }

// With the error code this does not throw: a missing file and one whose state cannot be read both
// count as not regular.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// One request on one stream: the stream, the service, and the answers sent.
class Exchange {
 public:
  Exchange(UpdateServer::Inner& in, p2p::QuicBiStream& stream, const crypto::EndpointId& caller, bool enrolled)
      : in_(in), stream_(stream), caller_(caller), enrolled_(enrolled) {}

  Task<Result<void>> run();

 private:
  // Callers pass a named answer: g++ 12 destroys a temporary of a co_await
  // expression twice.
  Task<Result<void>> send(const proto::UpdateAnswer& answer);
  Task<Result<void>> finish();
  Task<Result<void>> device_question(const proto::UpdateRequest& request);
  Task<Result<void>> channel_question(const std::string& target, bool offer);
  Task<Result<void>> get_build(std::uint64_t build);
  Task<Result<void>> publish(const proto::SignedRelease& signed_release);
  Task<Result<void>> promote(const std::vector<proto::SignedRelease>& list);
  Task<Result<void>> download(const ur::Download& request);
  // Receives the payload into "incoming"; the error says why it failed.
  Task<Result<crypto::Sha256Digest>> receive_payload(const std::shared_ptr<FilePieces>& file, std::uint64_t size);
  Task<Result<void>> send_payload(const std::shared_ptr<FilePieces>& file, std::uint64_t size);

  template <class F>
  auto blocking(F fn) {
    return run_blocking(std::move(fn));
  }

  // The service and the stream are borrowed from the frame of accept, so an Exchange must not
  // outlive that call.
  UpdateServer::Inner& in_;
  p2p::QuicBiStream& stream_;
  crypto::EndpointId caller_;
  bool enrolled_;
};

// A handler that returns this result ends well once its answer is out, even when the answer is a
// refusal. It fails only if the frame could not be sent or took longer than the answer limit.
Task<Result<void>> Exchange::send(const proto::UpdateAnswer& answer) {
  // Kept as a local so that the encoded bytes stay in place until the send has finished.
  const auto body = proto::encode_body(answer);
  auto sent = co_await server::send_frame_with_timeout(in_.control.clock(), *stream_.send, body, in_.limits.answer);
  if (sent) co_return Result<void>{};
  if (std::holds_alternative<server::TimedOut>(sent.error())) co_return fail("timed out sending the answer");
  co_return fail(std::get<proto::FrameError>(sent.error()).to_error());
}

// The peer gets to take the end of the stream; what happens then is its own
// matter, so the wait's outcome is ignored.
Task<Result<void>> Exchange::finish() {
  auto finished = co_await stream_.send->finish();
  if (!finished) co_return fail(std::move(finished).error());
  // The drain limit bounds this wait, so a peer that does not take the end of the stream cannot
  // keep the connection's coroutine alive.
  auto stopped = stream_.send->stopped();
  (void)co_await with_timeout(in_.limits.drain, std::move(stopped));
  co_return Result<void>{};
}

Task<Result<void>> Exchange::run() {
  auto reading = proto::recv_frame_limited<proto::UpdateRequest>(*stream_.recv, max_update_request_bytes);
  auto read = co_await with_timeout(in_.limits.request, std::move(reading));
  // There are two layers of result: the outer one belongs to the time limit, the inner one to the
  // frame. Either failure, such as a frame over the size limit, ends the exchange without an
  // answer.
  if (!read) co_return fail("timed out waiting for the request");
  if (!*read) co_return fail(read->error().to_error());
  proto::UpdateRequest request = std::move(**read);

  // Publish and Promote are decided by signatures and Stored is answered to callers whether
  // enrolled or not, so the three are picked out here. What remains goes through the enrolment
  // check in device_question.
  Result<void> answered;
  if (auto* p = std::get_if<ur::Publish>(&request)) {
    answered = co_await publish(p->release);
  } else if (auto* p = std::get_if<ur::Promote>(&request)) {
    answered = co_await promote(p->releases);
  } else if (auto* p = std::get_if<ur::Stored>(&request)) {
    answered = co_await get_build(p->build);
  } else {
    answered = co_await device_question(request);
  }
  // A handler that failed may have left the stream in the middle of a frame, so its end is not
  // announced as if the answer were complete.
  if (!answered) co_return answered;
  co_return co_await finish();
}

// Enrolment comes first, so a caller that is not enrolled gets the same refusal whatever target it
// names. The name is checked next, before it is used to look up files.
Task<Result<void>> Exchange::device_question(const proto::UpdateRequest& request) {
  if (!enrolled_) {
    const proto::UpdateAnswer reply = refused("this device is not enrolled");
    co_return co_await send(reply);
  }
  // Points into the request, which lives in run until the handler has returned.
  const std::string* target = nullptr;
  if (auto* p = std::get_if<ur::NewestForTarget>(&request)) target = &p->target;
  if (auto* p = std::get_if<ur::NewestInChannel>(&request)) target = &p->target;
  if (auto* p = std::get_if<ur::Download>(&request)) target = &p->target;
  if (!target || !mesh::is_target_name(*target)) {
    const proto::UpdateAnswer reply = refused("no such target");
    co_return co_await send(reply);
  }
  if (auto* p = std::get_if<ur::Download>(&request)) co_return co_await download(*p);
  co_return co_await channel_question(*target, std::holds_alternative<ur::NewestInChannel>(request));
}

// Both questions use the same lookup, which follows the channel of the caller's network. The flag
// decides just the form of the answer: an Offer keeps the channel and its signature, a Latest
// carries the signed release alone.
Task<Result<void>> Exchange::channel_question(const std::string& target, bool offer) {
  auto stable = co_await blocking([&] { return on_stable_channel(in_.control, caller_); });
  // A failed read must not pass for "not stable", because the lookup below would then give a
  // stable network the release meant for dev.
  if (!stable) {
    update_log().error("reading the update channel: {}", stable.error().text());
    {
      const proto::UpdateAnswer reply = refused(std::string(storage_failure_text));
      co_return co_await send(reply);
    }
  }
  // Finding nothing is no error: the empty option travels on and becomes an Offer or a Latest
  // without a release.
  auto found = co_await blocking([&] { return in_.store.release_for_channel(target, *stable); });
  if (offer) {
    const proto::UpdateAnswer reply = ua::Offer{std::move(found)};
    co_return co_await send(reply);
  }
  std::optional<proto::SignedRelease> latest;
  if (found) latest = std::move(found->signed_);
  {
    const proto::UpdateAnswer reply = ua::Latest{std::move(latest)};
    co_return co_await send(reply);
  }
}

// Collects the stored releases of one build in the order of the platform list. Platforms without
// that build are skipped, so the answer may be shorter than the list or empty.
Task<Result<void>> Exchange::get_build(std::uint64_t build) {
  auto found = co_await blocking([&] {
    std::vector<proto::SignedRelease> out;
    for (auto target : platform_targets) {
      if (auto r = in_.store.release_of_build(target, build)) out.push_back(std::move(*r));
    }
    return out;
  });
  {
    const proto::UpdateAnswer reply = ua::Stored{std::move(found)};
    co_return co_await send(reply);
  }
}

// The file's writes and reads run on the blocking pool, each piece within
// the stall limit: a disk that stops answering would otherwise hold the
// request, and with it a publishing or a download place, for good.
Task<Result<crypto::Sha256Digest>> Exchange::receive_payload(const std::shared_ptr<FilePieces>& file,
                                                             std::uint64_t size) {
  crypto::Sha256Hasher hasher;
  std::uint64_t received = 0;
  while (received < size) {
    // The request is cut to what is still missing, so nothing past the signed size is read. With
    // 10 bytes left, n is 10 however large the buffer is.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_piece_bytes, size - received));
    auto reading = stream_.recv->read_some(std::span(file->piece.data(), n));
    auto got = co_await with_timeout(in_.limits.stall, std::move(reading));
    if (!got) {
      // A slow peer here and a slow disk below give the same text, which is what the publisher
      // gets to read in the refusal.
      if (got.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(got).error());
    }
    // A read of 0 bytes is the end of the stream, and the loop condition says that bytes are still
    // missing.
    if (*got == 0) co_return fail("the file ended early");
    // The hash takes just the bytes that arrived, since a read may return fewer than asked for and
    // leave older data behind them in the buffer.
    hasher.update(std::span<const std::uint8_t>(file->piece.data(), *got));
    // The writer shares ownership of the file and its buffer, so a write that outlives its limit
    // still has valid memory and an open descriptor. The function returns at that point and does
    // not reuse the buffer.
    auto writing = write_piece(real_clock(), in_.limits.stall, file, *got);
    auto written = co_await std::move(writing);
    if (!written) {
      if (written.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(written).error());
    }
    received += *got;
  }
  co_return hasher.finish();
}

// Checks what can be checked without the payload, answers Ready, receives the file under a
// temporary name, and makes it current only when its hash matches the signed one. The signature
// comes first, so nothing else in the request is acted on before it is verified. The caller gets
// either a refusal or Published as the last answer.
Task<Result<void>> Exchange::publish(const proto::SignedRelease& signed_release) {
  const proto::Release& r = signed_release.release;
  const std::string& t = r.target;
  if (!mesh::verify_signed_release(in_.store.key(), signed_release)) {
    {
      const proto::UpdateAnswer reply = refused("not signed with the release key");
      co_return co_await send(reply);
    }
  }
  // A release of that name would write its records over the folder's own
  // unfinished files.
  if (is_reserved_target(t)) {
    const proto::UpdateAnswer reply = refused(fmt::format("no release can be called {}", t));
    co_return co_await send(reply);
  }
  // This does not wait: a second publisher is refused at once. The place stays taken until the
  // function returns, through the transfer and the final writes.
  auto place = in_.publishing.try_acquire();
  if (!place) {
    const proto::UpdateAnswer reply = refused("another release is being published");
    co_return co_await send(reply);
  }

  auto current = co_await blocking([&] { return in_.store.current_release(t); });
  if (current) {
    // The current build cannot go down. With build 7 current, publishing build 6 is refused with
    // "build 7 is already out".
    if (current->release.build > r.build) {
      {
        const proto::UpdateAnswer reply = refused(fmt::format("build {} is already out", current->release.build));
        co_return co_await send(reply);
      }
    }
    // Publishing the same release again succeeds without Ready, so the client does not send the
    // file. This makes it harmless to repeat a publication whose last answer was lost.
    if (current->release == r) {
      const proto::UpdateAnswer reply = ua::Published{};
      co_return co_await send(reply);
    }
  }
  // A build number names one file for good: devices that checked it once
  // must never meet other bytes under it.
  auto same_build = co_await blocking([&] { return in_.store.release_of_build(t, r.build); });
  if (same_build && same_build->release != r) {
    {
      const proto::UpdateAnswer reply = refused(fmt::format(
          "build {} of {} is out already with other contents; publish the file as a new build", r.build, t));
      co_return co_await send(reply);
    }
  }
  // The .release record is overwritten further down, so the release it names now must have its
  // archive record first, or that build could no longer be looked up by number. An archive record
  // that exists already is left as it is.
  if (current) {
    auto archived = co_await blocking([&]() -> Result<void> {
      fs::path name = in_.store.dir() / ReleaseStore::archive_name(t, current->release.build);
      if (regular_file(name)) return {};
      return in_.store.write_release_file(name.filename().string(), proto::encode_body(*current));
    });
    if (!archived) {
      const proto::UpdateAnswer reply = refused(archived.error().text());
      co_return co_await send(reply);
    }
  }
  // The first publication may find no folder. It is made before Ready, so a failure here is
  // reported before the client has sent any payload.
  auto made = co_await blocking([&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(in_.store.dir(), ec);
    if (ec) return fail(Error(ec.message()).context("making the folder for updates"));
    return {};
  });
  if (!made) {
    const proto::UpdateAnswer reply = refused(made.error().text());
    co_return co_await send(reply);
  }

  // This tells the client to start sending. A refusal up to here costs it no transfer; later ones
  // still reach it as an answer on the same stream.
  const proto::UpdateAnswer ready_answer = ua::Ready{};
  auto ready = co_await send(ready_answer);
  if (!ready) co_return ready;

  // Publications use the same temporary name, so the file may be touched only while the publishing
  // place is held. O_TRUNC clears whatever an earlier, interrupted one left there.
  fs::path incoming = in_.store.dir() / incoming_name;
  auto opened = co_await open_file_pieces(incoming, O_WRONLY | O_CREAT | O_TRUNC, 0666, payload_piece_bytes);
  if (!opened) {
    const proto::UpdateAnswer reply = refused(std::move(opened).error().context("storing the file").text());
    co_return co_await send(reply);
  }
  std::shared_ptr<FilePieces> file = std::move(*opened);

  auto digest = co_await receive_payload(file, r.size);
  // The signature covers the hash, so this comparison is what ties the received bytes to the
  // release key. A failed transfer takes the same way out and keeps its own error text.
  if (!digest || *digest != r.sha256) {
    // A write that outlived its limit keeps the file open until it ends.
    file.reset();
    co_await blocking([&] {
      std::error_code ec;
      fs::remove(incoming, ec);
    });
    {
      const proto::UpdateAnswer reply =
          refused(digest ? std::string("the file is not the one that was signed") : digest.error().text());
      co_return co_await send(reply);
    }
  }

  // The order matters: the bytes are synced before the file gets its final name, the payload is in
  // place before a record names it, and the .release record, which makes it current, is written
  // last. A failure at an earlier step therefore leaves the previous release current.
  auto stored = co_await blocking([&]() -> Result<void> {
    if (::fsync(file->fd()) != 0) return fail(Error::from_errno(errno, "storing the file"));
    // The close is checked as well, because a file system may report a failed write only then.
    if (auto c = file->close(); !c) return fail(std::move(c).error().context("storing the file"));
    fs::path payload = in_.store.payload_path(r);
    if (::rename(incoming.c_str(), payload.c_str()) != 0) return fail(Error::from_errno(errno, "storing the file"));
    auto record = proto::encode_body(signed_release);
    if (auto w = in_.store.write_release_file(ReleaseStore::archive_name(t, r.build), record); !w) return w;
    if (auto w = in_.store.write_release_file(t + ".release", record); !w) return w;
    // Old files are removed only after both records are written, so a failed publication does not
    // reach this step.
    in_.store.prune_target_files(t);
    return {};
  });
  if (!stored) {
    const proto::UpdateAnswer reply = refused(stored.error().text());
    co_return co_await send(reply);
  }
  update_log().info("published an update target={} build={}", t, r.build);
  {
    const proto::UpdateAnswer reply = ua::Published{};
    co_return co_await send(reply);
  }
}

// Works in four phases: the list is checked by itself, the publishing place is taken, the list is
// compared with what is stored, and the stable records are written. Nothing is written before the
// whole list has passed.
Task<Result<void>> Exchange::promote(const std::vector<proto::SignedRelease>& list) {
  if (list.empty()) {
    const proto::UpdateAnswer reply = refused("nothing to promote");
    co_return co_await send(reply);
  }
  // The first entry sets the build for the rest; the list is known not to be empty here. With
  // builds 7 and 8 in one list, the entry with 8 is refused.
  std::uint64_t b = list.front().release.build;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    const std::string& target = entry.release.target;
    // In this request the signature of an entry is the one for the stable channel and not the one
    // it was published with, so a published release cannot simply be sent back as a promotion.
    if (!mesh::verify_stable_signature(in_.store.key(), entry)) {
      {
        const proto::UpdateAnswer reply = refused("not signed with the release key for stable");
        co_return co_await send(reply);
      }
    }
    if (entry.release.build != b) {
      {
        const proto::UpdateAnswer reply =
            refused(fmt::format("builds {} and {} cannot become stable together", b, entry.release.build));
        co_return co_await send(reply);
      }
    }
    if (!is_platform_target(target)) {
      {
        const proto::UpdateAnswer reply = refused(fmt::format("there are no releases for {}", target));
        co_return co_await send(reply);
      }
    }
    // Comparing each entry with the others is quadratic, but the size limit of a request keeps the
    // list short. A repeated target must be refused here, because the search in the plan would
    // take the first and silently pass over the second.
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j != i && list[j].release.target == target) {
        {
          const proto::UpdateAnswer reply = refused(fmt::format("{} is there twice", target));
          co_return co_await send(reply);
        }
      }
    }
  }
  auto place = in_.publishing.try_acquire();
  if (!place) {
    const proto::UpdateAnswer reply = refused("another release is being published");
    co_return co_await send(reply);
  }

  // A refusal takes precedence over the queue. An empty queue without a refusal means that the
  // build is on stable already and there is nothing to write.
  struct Plan {
    std::optional<std::string> refusal;
    std::vector<proto::ChannelRelease> queued;
  };
  auto plan = co_await blocking([&] {
    Plan p;
    // Missing platforms are collected instead of refused one at a time, so the publisher sees the
    // full list in one answer.
    std::vector<std::string> missing;
    for (auto target : platform_targets) {
      auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.release.target == target; });
      if (entry == list.end()) {
        missing.emplace_back(target);
        continue;
      }
      auto stored = in_.store.release_of_build(target, b);
      // The promotion must name exactly the release that was stored: the same build number with
      // another hash or size does not pass.
      if (!stored || stored->release != entry->release) {
        p.refusal = fmt::format("build {} for {} is not the one stored", b, target);
        return p;
      }
      // The record joins two signatures: the stored release brings the one from its publication,
      // and the entry supplies the one for the channel.
      p.queued.push_back(proto::ChannelRelease{proto::UpdateChannel::Stable, std::move(*stored), entry->sig});
    }
    if (!missing.empty()) {
      p.refusal = fmt::format("build {} cannot become stable without {}: all platforms ship together", b,
                              fmt::join(missing, ", "));
      return p;
    }
    // With build 7 requested, platforms at 7, 7 and 6 count as changed and the three are written
    // again; at 7, 7 and 7 the queue is emptied; one at 8 causes a refusal. A platform without a
    // stable record counts as behind.
    bool changed = false;
    for (auto target : platform_targets) {
      auto cur = in_.store.stable_release(target);
      if (!cur || cur->signed_.release.build < b) {
        changed = true;
      } else if (cur->signed_.release.build > b) {
        p.refusal = fmt::format("build {} is on stable already; stable never goes back", cur->signed_.release.build);
        return p;
      }
    }
    if (!changed) p.queued.clear();
    return p;
  });
  if (plan.refusal) {
    const proto::UpdateAnswer reply = refused(*plan.refusal);
    co_return co_await send(reply);
  }
  if (plan.queued.empty()) {
    const proto::UpdateAnswer reply = ua::Published{};
    co_return co_await send(reply);
  }

  auto written = co_await blocking([&]() -> Result<void> {
    // The records are written one by one, so a failure can leave some platforms on the new build
    // and others behind. Sending the same promotion again completes it, since one platform behind
    // is enough to queue them all.
    for (const auto& record : plan.queued) {
      auto w = in_.store.write_release_file(record.signed_.release.target + ".stable", proto::encode_body(record));
      if (!w) return w;
    }
    for (auto target : platform_targets) in_.store.prune_target_files(target);
    return {};
  });
  if (!written) {
    const proto::UpdateAnswer reply = refused(written.error().text());
    co_return co_await send(reply);
  }
  update_log().info("a build became stable build={}", b);
  {
    const proto::UpdateAnswer reply = ua::Published{};
    co_return co_await send(reply);
  }
}

// The number of bytes comes from the release record and not from the file, because the device
// expects exactly the signed size. A longer file would be cut there, and a shorter one ends with
// an error.
Task<Result<void>> Exchange::send_payload(const std::shared_ptr<FilePieces>& file, std::uint64_t size) {
  std::uint64_t sent = 0;
  while (sent < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_piece_bytes, size - sent));
    auto reading = read_piece(real_clock(), in_.limits.stall, file, n);
    auto got = co_await std::move(reading);
    if (!got) {
      if (got.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(got).error());
    }
    if (*got == 0) co_return fail("the file ended early");
    auto writing = write_all(*stream_.send, std::span<const std::uint8_t>(file->piece.data(), *got));
    // The limit applies to each piece and not to the whole transfer, so a slow device may take as
    // long as it needs while it keeps accepting data.
    auto written = co_await with_timeout(in_.limits.stall, std::move(writing));
    if (!written) {
      if (written.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(written).error());
    }
    sent += *got;
  }
  co_return Result<void>{};
}

// Takes a place before any disk work and keeps it until the payload has been sent or has failed.
// Up to the Sending answer a problem is a refusal; after it the stream carries raw payload, and a
// reset is what remains to report one.
Task<Result<void>> Exchange::download(const ur::Download& request) {
  auto place = in_.downloads.try_acquire();
  if (!place) {
    const proto::UpdateAnswer reply = refused("too many downloads right now; try again later");
    co_return co_await send(reply);
  }

  // The hash selects the release, and both the current and the stable one may be fetched whatever
  // the caller's channel is. A hash that matches neither is taken to mean that the offer was
  // replaced since the device last asked.
  auto candidate = co_await blocking([&]() -> std::optional<proto::Release> {
    if (auto current = in_.store.current_release(request.target);
        current && current->release.sha256 == request.sha256) {
      return current->release;
    }
    if (auto stable = in_.store.stable_release(request.target);
        stable && stable->signed_.release.sha256 == request.sha256) {
      return stable->signed_.release;
    }
    return std::nullopt;
  });
  if (!candidate) {
    const proto::UpdateAnswer reply = refused("there is a newer version by now; check again");
    co_return co_await send(reply);
  }

  // Opened before Sending is announced, so a payload that cannot be opened still gives the device
  // a readable refusal.
  auto opened = co_await open_file_pieces(in_.store.payload_path(*candidate), O_RDONLY, 0, payload_piece_bytes);
  if (!opened) {
    const proto::UpdateAnswer reply = refused("it is gone");
    co_return co_await send(reply);
  }
  std::shared_ptr<FilePieces> file = std::move(*opened);

  const proto::UpdateAnswer sending_answer = ua::Sending{};
  auto sending = co_await send(sending_answer);
  if (!sending) co_return sending;
  auto streamed = co_await send_payload(file, candidate->size);
  if (!streamed) {
    (void)stream_.send->reset(download_reset_code);
    update_log().info("sending an update: {}", streamed.error().text());
  }
  co_return Result<void>{};
}

// The touch points with the control server's shared state.
bool caller_enrolled(const server::ControlServer& control, const crypto::EndpointId& id) {
  return server::device_exists(control, id);
}

}  // namespace

// Keeps three outcomes apart: true for a network on stable, false for another channel or a device
// that is not known, and an error when the store could not be read. Both reads happen under one
// lock, so the network cannot change between them.
Result<bool> on_stable_channel(const server::ControlServer& control, const crypto::EndpointId& caller) {
  auto locked = control.store().lock();
  auto device = store::store_get_device(locked, caller);
  if (!device) return fail(device.error().to_error().context("reading the caller's device"));
  if (!*device) return false;
  auto channel = store::store_update_channel(locked, (*device)->network);
  if (!channel) return fail(channel.error().to_error().context("reading the network's update channel"));
  return *channel == proto::UpdateChannel::Stable;
}

UpdateServer::UpdateServer(server::ControlServer control, fs::path dir, crypto::EndpointId key, UpdateTimeLimits limits)
    : inner_(std::make_shared<Inner>(std::move(control), ReleaseStore(std::move(dir), key), limits)) {}

const ReleaseStore& UpdateServer::releases() const { return inner_->store; }
const server::ControlServer& UpdateServer::control() const { return inner_->control; }
std::size_t UpdateServer::free_downloads() const { return inner_->downloads.available(); }

Task<void> UpdateServer::accept(std::shared_ptr<p2p::Connection> conn) {
  auto inner = inner_;
  const crypto::EndpointId caller = conn->remote_id();
  // The lookup runs on the blocking pool, and its result is kept for the whole connection:
  // admission and the later enrolment check use the same value.
  bool enrolled = co_await run_blocking([&] { return caller_enrolled(inner->control, caller); });
  // The admission is held in a local until this function returns, so the connection counts against
  // the limits for as long as it is being served.
  auto admission = server::admit_connection(inner->control.limits(), caller, enrolled, conn);
  if (!admission) {
    conn->close(429, "too many connections");
    co_return;
  }
  auto accepting = conn->accept_bi_stream();
  // This bounds how long an admitted connection may stay without opening a stream.
  auto stream = co_await with_timeout(inner->limits.stream, std::move(accepting));
  if (!stream) {
    conn->close(408, "idle");
    co_return;
  }
  // One stream is taken from a connection and the function ends after it, so a client with another
  // question has to connect again.
  Exchange exchange(*inner, *stream, caller, enrolled);
  auto done = co_await exchange.run();
  if (!done) update_log().info("update stream ended: {}", done.error().text());
}

}  // namespace quorvel::updates
