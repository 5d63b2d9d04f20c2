/*
 * Makes a release key, publishes a signed release, and promotes a stored build to the stable
 * channel. Both network commands run the same way: start_publisher reads the key and ticket and
 * builds an endpoint, publish_with or promote_with talks to the control plane, and the endpoint is
 * closed before the outcome is looked at. Publishing reads the file twice, once for the digest
 * that is signed and once for the upload. Promoting signs again what the control plane holds,
 * after checking that the same key signed it before. Failures travel back as Result values, and
 * the success lines are written last.
 */
#include "control/updates/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <functional>
#include <ostream>

#include "base/file_pieces.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "base/version.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/release_signatures.hpp"
#include "control/wire/relay_lists.hpp"
#include "mesh/control/update_service.hpp"
#include "mesh/endpoint_builder.hpp"
#include "mesh/join_ticket.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::updates {
namespace ua = proto::update_answer;
namespace ur = proto::update_request;

namespace {

// Buffer size given to open_file_pieces; copy_file reads up to the buffer's size in a step. With
// full reads a file of 150000 bytes is copied as 65536, 65536 and 18928.
inline constexpr std::size_t copy_piece_bytes = 65536;
inline constexpr Duration copy_step_limit = std::chrono::seconds(60);
inline constexpr Duration after_upload_limit = std::chrono::seconds(300);

// Takes the 32-byte seed as 64 hexadecimal digits or as 52 base32 characters (256 bits at 5 a
// character, rounded up), with space around it allowed. The length picks the form, so a text of 64
// characters is not tried as base32.
Result<crypto::SecretKey> read_release_secret(std::string_view text) {
  text = trim(text);
  std::array<std::uint8_t, 32> seed{};
  bool read = false;
  if (text.size() == 64) {
    read = static_cast<bool>(crypto::from_hex_into(text, seed));
  } else if (text.size() == 52) {
    auto bytes = crypto::from_base32(text);
    if (bytes && bytes->size() == 32) {
      std::copy(bytes->begin(), bytes->end(), seed.begin());
      crypto::wipe(*bytes);
      read = true;
    }
  }
  if (!read) return fail("that is not a release key");
  auto key = crypto::SecretKey::from_seed(seed);
  crypto::wipe(seed);
  return key;
}

Error unexpected_answer(const proto::UpdateAnswer& answer) {
  return Error("unexpected answer: " + proto::diag_text(answer));
}

// Takes a piece of the file's bytes; a step of the copy below.
using PieceWriter = std::function<Task<Result<void>>(std::span<const std::uint8_t>)>;

// Copies exactly `size` bytes of the file to `write`, each read and each
// write within 60 seconds, and gives the digest of what it copied. Bytes
// beyond `size` are never read. A read that a disk or a mount never answers
// runs on by itself past its limit, with the file and buffer it holds.
Task<Result<crypto::Sha256Digest>> copy_file(const std::shared_ptr<FilePieces>& file, std::uint64_t size,
                                             PieceWriter write) {
  crypto::Sha256Hasher hasher;
  std::uint64_t done = 0;
  while (done < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, file->piece.size()));
    auto reading = read_piece(real_clock(), copy_step_limit, file, n);
    auto got = co_await std::move(reading);
    if (!got) {
      if (got.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(got).error());
    }
    // A file that shrank since its size was taken fails here; otherwise the loop would never reach
    // `size`.
    if (*got == 0) co_return fail("the file ended early");
    std::span<const std::uint8_t> piece(file->piece.data(), *got);
    hasher.update(piece);
    // The piece points into the file's buffer, which the next read fills again, so a writer has to
    // be done with the bytes when its task ends.
    auto writing = write(piece);
    auto written = co_await with_timeout(copy_step_limit, std::move(writing));
    if (!written) {
      if (written.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(written).error());
    }
    done += *got;
  }
  co_return hasher.finish();
}

// What one run holds. `key` signs releases and is not the key of the endpoint; whoever gets a
// Publisher from start_publisher has to close the endpoint.
struct Publisher {
  std::shared_ptr<p2p::Endpoint> endpoint;
  mesh::ControlAddress control;
  crypto::SecretKey key;
};

// The start of publish and promote: the key, the ticket, an endpoint of
// this run's own on the ticket's relays, which knows the control plane's
// direct addresses and its relay, so that a control plane that only a relay
// reaches is reached too.
Task<Result<Publisher>> start_publisher(std::string key_text, std::string service, PublisherOptions options) {
  auto key = read_release_secret(key_text);
  if (!key) co_return fail(std::move(key).error());
  auto ticket = mesh::decode_join_ticket(trim(service));
  if (!ticket) co_return fail(std::move(ticket).error());
  // The map is made just to find out whether the relay URLs can be used; the settings below take
  // the list itself.
  if (auto relays = wire::relay_map_from_urls(ticket->relays); !relays)
    co_return fail(mesh::endpoint_error(relays.error()));
  auto run_key = crypto::SecretKey::try_generate();
  if (!run_key) co_return fail(std::move(run_key).error());
  auto executor = co_await boost::asio::this_coro::executor;
  mesh::EndpointSettings settings{.protocols = {},
                                  .control = p2p::ControlAddress{ticket->control, ticket->control_addrs},
                                  .relays = ticket->relays,
                                  .fallback = {},
                                  .secret_key = std::move(*run_key),
                                  .options = std::move(options.endpoint),
                                  .port_mapping = false};
  auto node = co_await mesh::build_endpoint(executor, std::move(settings));
  if (!node) co_return fail(std::move(node).error());
  node->memory_lookup->add(ticket->control, ticket->control_addrs);
  co_return Publisher{std::move(node->endpoint), mesh::control_address_of(*ticket), std::move(*key)};
}

// The size from stat holds for the whole run: it goes into the signed release and bounds both
// passes over the file, so bytes appended later are left out of both.
Task<Result<proto::Release>> publish_with(Publisher& publisher, const std::filesystem::path& file, std::string target,
                                          std::uint64_t build) {
  auto stat_of = co_await run_blocking([&]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  });
  if (!stat_of) co_return fail(std::move(stat_of).error().context(fmt::format("reading {}", file.string())));
  const std::uint64_t size = *stat_of;

  auto hash_file = co_await open_file_pieces(file, O_RDONLY, 0, copy_piece_bytes);
  if (!hash_file) co_return fail(std::move(hash_file).error());
  // The first pass is for the digest alone. It has to come before the upload because the signed
  // release that opens the exchange carries the digest.
  PieceWriter discard = [](std::span<const std::uint8_t>) -> Task<Result<void>> { co_return Result<void>{}; };
  auto hashed = co_await copy_file(*hash_file, size, discard);
  hash_file->reset();
  if (!hashed) co_return fail(std::move(hashed).error());

  // The version is that of the running program, not something read from the file.
  proto::Release release{std::move(target), publish_version(), build, size, *hashed};
  if (!mesh::release_well_formed(release)) {
    co_return fail(fmt::format("not a release anyone could use: {}", proto::diag_text(release)));
  }

  auto conn = co_await mesh::connect_update_service(publisher.endpoint, publisher.control);
  if (!conn) co_return fail(std::move(conn).error());
  // A coroutine of its own, so that each early return in it comes back to the one place that
  // closes the connection. It uses the locals by reference, and the lambda itself has to outlive
  // the task made from it.
  auto exchange = [&]() -> Task<Result<void>> {
    auto stream = co_await (*conn)->open_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    proto::UpdateRequest request = ur::Publish{mesh::sign_release(publisher.key, release)};
    auto sent = co_await proto::send_frame(*stream->send, request);
    if (!sent) co_return fail(sent.error().to_error());
    auto first = co_await mesh::read_update_answer(*stream->recv, mesh::update_answer_limit, proto::MAX_FRAME_LEN);
    if (!first) co_return fail(std::move(first).error());
    if (auto* r = std::get_if<ua::Refused>(&*first)) co_return fail(r->text);
    // Published as the first answer means success with no bytes sent; Ready asks for the file;
    // anything else is an error.
    if (std::holds_alternative<ua::Published>(*first)) co_return Result<void>{};
    if (!std::holds_alternative<ua::Ready>(*first)) co_return fail(unexpected_answer(*first));

    auto upload_file = co_await open_file_pieces(file, O_RDONLY, 0, copy_piece_bytes);
    if (!upload_file) co_return fail(std::move(upload_file).error());
    auto& send_half = *stream->send;
    PieceWriter to_stream = [&send_half](std::span<const std::uint8_t> piece) { return write_all(send_half, piece); };
    auto uploaded = co_await copy_file(*upload_file, size, to_stream);
    upload_file->reset();
    if (!uploaded) co_return fail(std::move(uploaded).error());
    // Ends the sending side, which tells the other end that the upload is complete. From here on
    // Published is the one good answer; a second Ready is an error.
    auto finished = co_await stream->send->finish();
    if (!finished) co_return fail(std::move(finished).error());

    auto last = co_await mesh::read_update_answer(*stream->recv, after_upload_limit, proto::MAX_FRAME_LEN);
    if (!last) co_return fail(std::move(last).error());
    if (auto* r = std::get_if<ua::Refused>(&*last)) co_return fail(r->text);
    if (!std::holds_alternative<ua::Published>(*last)) co_return fail(unexpected_answer(*last));
    co_return Result<void>{};
  };
  auto task = exchange();
  auto outcome = co_await std::move(task);
  (*conn)->close(mesh::done_close_code, mesh::done_close_reason);
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return release;
}

Task<Result<std::vector<proto::SignedRelease>>> promote_with(Publisher& publisher, std::uint64_t build) {
  proto::UpdateRequest question = ur::Stored{build};
  auto stored = co_await mesh::query_update_service(publisher.endpoint, publisher.control, std::move(question));
  if (!stored) co_return fail(std::move(stored).error());
  if (auto* r = std::get_if<ua::Refused>(&*stored)) co_return fail(r->text);
  auto* list = std::get_if<ua::Stored>(&*stored);
  if (!list) co_return fail(unexpected_answer(*stored));
  auto public_key = publisher.key.public_key();
  // The whole list is checked before anything is signed, because the new signature vouches for
  // whatever the list holds. A good signature is not enough: a release of build 40 also verifies
  // when 41 was asked for.
  for (const auto& s : list->releases) {
    if (!mesh::verify_signed_release(public_key, s))
      co_return fail("a stored release is not signed with the release key");
    if (s.release.build != build) co_return fail(fmt::format("the control plane sent build {}", s.release.build));
  }
  // An empty list passes the loop above without a check and would lead to a promotion of nothing.
  if (list->releases.empty()) co_return fail(fmt::format("the control plane has no release of build {}", build));

  ur::Promote promote;
  for (const auto& s : list->releases) {
    auto sig = mesh::sign_channel_release(publisher.key, s.release, proto::UpdateChannel::Stable);
    // The release is copied, not moved, because the list is returned at the end for the printed
    // lines. The stable signature takes the place of the stored one in what is sent.
    promote.releases.push_back(proto::SignedRelease{s.release, {sig.begin(), sig.end()}});
  }
  proto::UpdateRequest request = std::move(promote);
  auto answer = co_await mesh::query_update_service(publisher.endpoint, publisher.control, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* r = std::get_if<ua::Refused>(&*answer)) co_return fail(r->text);
  if (!std::holds_alternative<ua::Published>(*answer)) co_return fail(unexpected_answer(*answer));
  co_return std::move(list->releases);
}

}  // namespace

std::string publish_version() { return std::string(release_text); }

Result<void> update_new_key(std::ostream& out, std::ostream& err) {
  auto key = QV_TRY(crypto::SecretKey::try_generate());
  // The public half goes to `err` and the secret alone to `out`, so sending `out` to a file stores
  // just the key: 64 hexadecimal digits, a form read_release_secret takes.
  err << "public half: " << crypto::to_hex(key.public_key()) << "\n";
  std::string secret = crypto::to_hex(key.seed());
  out << secret << "\n";
  out.flush();
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
  return {};
}

// The arguments taken by value live as long as the task does; `out` is a reference and has to
// outlive it.
Task<Result<void>> update_publish(std::filesystem::path file, std::string target, std::uint64_t build,
                                  std::string service, std::string key, std::ostream& out, PublisherOptions options) {
  auto publisher = co_await start_publisher(std::move(key), std::move(service), std::move(options));
  if (!publisher) co_return fail(std::move(publisher).error());
  auto task = publish_with(*publisher, file, std::move(target), build);
  auto release = co_await std::move(task);
  // Closed on success and failure alike, before the early return below could skip it.
  co_await publisher->endpoint->close();
  if (!release) co_return fail(std::move(release).error());
  out << fmt::format("published {} {} (build {}), {} bytes\n", release->target, release->version, release->build,
                     release->size);
  co_return Result<void>{};
}

Task<Result<void>> update_promote(std::uint64_t build, std::string service, std::string key, std::ostream& out,
                                  PublisherOptions options) {
  auto publisher = co_await start_publisher(std::move(key), std::move(service), std::move(options));
  if (!publisher) co_return fail(std::move(publisher).error());
  auto task = promote_with(*publisher, build);
  auto promoted = co_await std::move(task);
  co_await publisher->endpoint->close();
  if (!promoted) co_return fail(std::move(promoted).error());
  // One line for each release, so a build stored for three targets prints three lines, in the
  // order the control plane sent them.
  for (const auto& s : *promoted) {
    out << fmt::format("stable now: {} {} (build {})\n", s.release.target, s.release.version, s.release.build);
  }
  co_return Result<void>{};
}

}  // namespace quorvel::updates
