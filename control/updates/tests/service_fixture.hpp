#pragma once
// The update service of the test world, with a release key of the test's
// own: a machine of the network and a stranger endpoint to ask from.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/updates/tests/release_fixture.hpp"
#include "control/updates/update_server.hpp"
#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/update_service.hpp"
#include "mesh/join_ticket.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::updates::testing {

using p2p::testing::loopback_options;
using p2p::testing::must;

struct Service {
  crypto::SecretKey release_key = crypto::SecretKey::generate();
  std::unique_ptr<quorvel::testing::World> world;
  std::string network;
  std::shared_ptr<UpdateServer> updates;
  std::shared_ptr<p2p::Endpoint> server_endpoint;
  std::shared_ptr<p2p::Endpoint> device;    // joined to `network`
  std::shared_ptr<p2p::Endpoint> stranger;  // not in any network
  UpdateTimeLimits limits;                  // the service's, set before start

  server::ControlServer& control() { return world->server(); }
  fs::path updates_dir() const { return world->dir() / "updates"; }
  const ReleaseStore& releases() const { return updates->releases(); }

  // The test world with this release key; `server_options` lets a test
  // shrink the send buffers.
  Task<void> start(p2p::EndpointOptions server_options = loopback_options(),
                   p2p::EndpointOptions client_options = loopback_options()) {
    auto ex = co_await boost::asio::this_coro::executor;
    world = std::make_unique<quorvel::testing::World>(ex, world_options(server_options, client_options));
    network = world->network;
    updates = world->update_server();
    server_endpoint = world->control_endpoint();
    quorvel::testing::JoinAs as;
    as.host = "box";
    as.version = "0.5.0-beta";
    device = (co_await world->join(std::move(as))).endpoint;
    stranger = world->device().endpoint;
    addr = {server_endpoint->id(), {server_endpoint->local_addr()}};
  }

  quorvel::testing::WorldOptions world_options(const p2p::EndpointOptions& server_options,
                                               const p2p::EndpointOptions& client_options) const {
    quorvel::testing::WorldOptions options;
    options.release_key = release_key.public_key();
    options.control_endpoint = server_options;
    options.device_endpoint = client_options;
    options.update_limits = limits;
    return options;
  }

  void set_channel(proto::UpdateChannel channel) {
    auto locked = control().lock_store();
    if (!store::store_set_update_channel(locked, network, channel)) throw std::runtime_error("set channel");
  }

  mesh::ControlAddress addr;  // the service's address, once started

  // A ticket that names the control plane by its direct address.
  std::string ticket() const {
    return quorvel::testing::World::text_of(world->ticket_with("unused", quorvel::testing::Route::direct));
  }

  std::string secret_hex() const { return crypto::to_hex(release_key.seed()); }

  proto::SignedRelease signed_of(std::string_view target, std::uint64_t build) const {
    return mesh::sign_release(release_key, release_of(target, build, payload_of(target, build)));
  }
  std::vector<std::uint8_t> stable_sig_of(const proto::Release& r) const {
    auto sig = mesh::sign_channel_release(release_key, r, proto::UpdateChannel::Stable);
    return {sig.begin(), sig.end()};
  }
  // Places a build the way a publish (and a promotion) leaves it.
  proto::SignedRelease place(std::string_view target, std::uint64_t build, bool current, bool stable) {
    fs::create_directories(updates_dir());
    auto signed_release = signed_of(target, build);
    write_file(releases().payload_path(signed_release.release), payload_of(target, build));
    auto record = proto::encode_body(signed_release);
    write_bytes(updates_dir() / ReleaseStore::archive_name(target, build), record);
    if (current) write_bytes(updates_dir() / (std::string(target) + ".release"), record);
    if (stable) {
      write_bytes(updates_dir() / (std::string(target) + ".stable"),
                  proto::encode_body(proto::ChannelRelease{proto::UpdateChannel::Stable, signed_release,
                                                           stable_sig_of(signed_release.release)}));
    }
    return signed_release;
  }

  Task<void> stop() { co_await world->stop(); }
};

// A FIFO at a file's place (a download's partial file, the service's
// "incoming"), opened for reading first so that the writer's open does not
// wait, with the least pipe buffer: a reader that only drains it after
// `pause` is a disk that takes no bytes meanwhile.
struct SlowFile {
  SlowFile(const fs::path& at, std::chrono::milliseconds pause) {
    if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open fifo");
    (void)::fcntl(fd, F_SETPIPE_SZ, 4096);
    ::fcntl(fd, F_SETFL, 0);  // blocking reads from here on
    // A writer of its own until the end, so that the reads wait for the
    // download's bytes instead of ending before it opened the file.
    own_writer = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
    // Reads to the end, which comes when the last writer closes.
    drain = std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~SlowFile() {
    ::close(own_writer);
    drain.join();
    ::close(fd);
  }
  int fd = -1, own_writer = -1;
  std::thread drain;
};

// One raw exchange: the request frame, then every answer frame until the
// service finishes its side (payload bytes after Sending are skipped).
struct RawAnswers {
  std::vector<proto::UpdateAnswer> answers;
  std::optional<Error> ended;  // the read that ended the exchange, when not a clean end
};

// The helpers take references: g++ 12 destroys a temporary argument of a
// coroutine in a co_await expression twice, and the tests pass many.
inline Task<std::shared_ptr<p2p::Connection>> dial(const std::shared_ptr<p2p::Endpoint>& from,
                                                   const mesh::ControlAddress& to) {
  co_return must(co_await mesh::connect_update_service(from, to));
}

// Sends `body` as one frame and the optional payload, finishes, and reads the
// answers.
inline Task<RawAnswers> exchange(const std::shared_ptr<p2p::Endpoint>& from, const mesh::ControlAddress& to,
                                 const std::vector<std::uint8_t>& body, const std::string& payload = {}) {
  auto conn = co_await dial(from, to);
  auto s = must(co_await conn->open_bi_stream());
  must(co_await proto::write_frame(*s.send, body));
  RawAnswers out;
  if (!payload.empty()) {
    auto first = co_await mesh::read_update_answer(*s.recv, std::chrono::seconds(60));
    if (!first) {
      out.ended = first.error();
      co_return out;
    }
    out.answers.push_back(*first);
    if (!std::holds_alternative<proto::update_answer::Ready>(*first)) co_return out;
    must(co_await write_all(*s.send, crypto::as_bytes(payload)));
  }
  (void)co_await s.send->finish();
  for (;;) {
    auto a = co_await mesh::read_update_answer(*s.recv, std::chrono::seconds(60));
    if (!a) {
      if (a.error().kind() != ErrorKind::unexpected_eof) out.ended = a.error();
      break;
    }
    out.answers.push_back(*a);
  }
  conn->close(0, "done");
  co_return out;
}

inline Task<RawAnswers> ask(const std::shared_ptr<p2p::Endpoint>& from, const mesh::ControlAddress& to,
                            const proto::UpdateRequest& request, const std::string& payload = {}) {
  auto body = proto::encode_body(request);
  co_return co_await exchange(from, to, body, payload);
}

inline std::string refusal_of(const RawAnswers& r) {
  if (r.answers.empty()) return "<no answer>";
  if (auto* x = std::get_if<proto::update_answer::Refused>(&r.answers.back())) return x->text;
  return "<not refused>";
}

}  // namespace quorvel::updates::testing
