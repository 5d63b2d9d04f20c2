#pragma once
// A real update service: a ControlServer on a SQLite file in a temporary
// folder, its endpoint on loopback behind a router, an enrolled machine and
// a stranger endpoint to ask from.

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/updates/tests/release_fixture.hpp"
#include "control/updates/update_server.hpp"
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
  fs::path state = make_temp_dir();
  crypto::SecretKey release_key = crypto::SecretKey::generate();
  server::ControlServer control = must_open(state);
  std::string network;
  std::shared_ptr<UpdateServer> updates;
  std::shared_ptr<p2p::Endpoint> server_endpoint;
  std::unique_ptr<p2p::Router> router;
  std::shared_ptr<p2p::Endpoint> device;    // enrolled in `network`
  std::shared_ptr<p2p::Endpoint> stranger;  // not enrolled anywhere

  static server::ControlServer must_open(const fs::path& state) {
    auto s = server::open_control_server(state / "control.db");
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
  }

  ~Service() {
    std::error_code ec;
    fs::remove_all(state, ec);
  }

  fs::path updates_dir() const { return state / "updates"; }
  const ReleaseStore& releases() const { return updates->releases(); }

  // Binds everything; `server_options` lets a test shrink the send buffers.
  Task<void> start(p2p::EndpointOptions server_options = loopback_options(),
                   p2p::EndpointOptions client_options = loopback_options()) {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      auto locked = control.lock_store();
      network = *store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt,
                                             control.now_ms());
    }
    updates = std::make_shared<UpdateServer>(control, updates_dir(), release_key.public_key());
    server_endpoint =
        must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(update_protocol)}, server_options));
    router = std::make_unique<p2p::Router>(ex, server_endpoint);
    router->add(std::string(update_protocol), updates);
    router->start();
    device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, client_options));
    stranger = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, client_options));
    enrol(device->id());
    addr = {server_endpoint->id(), {server_endpoint->local_addr()}};
  }

  void enrol(const proto::EndpointId& id) {
    auto locked = control.lock_store();
    proto::DeviceInfo info{"host-" + std::to_string(id[0]), "linux", "x86_64", "0.5.0-beta"};
    auto r = store::store_enrol_device(locked, network, id, info, proto::DeviceKind::Agent, proto::Role::Member,
                                       std::nullopt, store::EnrolOptions{true, ""}, control.now_ms());
    if (!r) throw std::runtime_error(r.error().display());
  }

  void set_channel(proto::UpdateChannel channel) {
    auto locked = control.lock_store();
    if (!store::store_set_update_channel(locked, network, channel)) throw std::runtime_error("set channel");
  }

  mesh::ControlAddress addr;  // the service's address, once started

  std::string ticket() const {
    proto::JoinTicket t;
    t.control = server_endpoint->id();
    t.control_addrs.direct = {server_endpoint->local_addr().text()};
    t.key = "unused";
    return mesh::encode_join_ticket(t);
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

  Task<void> stop() {
    must(co_await router->shutdown());
    co_await device->close();
    co_await stranger->close();
  }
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
