#include "desktop/updates/upgrade_answers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/peer_proof.hpp"
#include "p2p/incoming_gate.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"
#include "proto/frame.hpp"
#include "proto/upgrade.hpp"

namespace quorvel::desktop {

namespace {

constexpr auto answer_limit = std::chrono::seconds(15);

const Logger& log() {
  static const Logger l = log_for("quorvel::upgrade");
  return l;
}

// A failed question is logged where the device daemon logs its own.
const Logger& failure_log() {
  static const Logger l = log_for("quorvel_mesh::upgrade");
  return l;
}

class Answerer : public p2p::ProtocolHandler {
 public:
  explicit Answerer(UpgradeAnswers answers) : a_(std::move(answers)) {}

  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    // The permit the endpoint took before the handshake; without its gate
    // (an endpoint this service did not set up) one is taken now.
    auto first = p2p::take_admission(*conn);
    if (!first) {
      if (auto permit = a_.permits->try_acquire()) first = std::make_shared<Semaphore::Permit>(std::move(*permit));
    }
    if (!first) {
      conn->close(429, "too many connections");
      co_return;
    }
    // A connection being answered holds two permits, one that only waits
    // for its handshake holds one.
    auto second = a_.permits->try_acquire();
    if (!second) {
      conn->close(429, "too many connections");
      co_return;
    }
    auto answered = co_await with_timeout(answer_limit, answer(conn));
    if (answered) co_return;
    if (answered.error().kind() == ErrorKind::timed_out) {
      if (!conn->close_reason()) conn->close(408, "idle");
    } else {
      failure_log().info("a question about updates failed: {} peer={}", answered.error().text(),
                 crypto::format_endpoint_id(conn->remote_id()));
    }
  }

 private:
  Task<Result<void>> answer(std::shared_ptr<p2p::Connection> conn) {
    const proto::EndpointId peer = conn->remote_id();
    if (!a_.admins->contains(peer)) {
      log().warn("a device that is not an admin's asked about updates peer={}", crypto::format_endpoint_id(peer));
      conn->close(403, "unauthorized");
      co_return Result<void>{};
    }
    // An admin's device proves its post-quantum key before it is heard: the
    // rules may bind another key to its id than the one this connection
    // carries. The failed exchange closes the connection itself.
    auto endpoint = a_.endpoint.lock();
    if (!endpoint) co_return Result<void>{};
    if (auto proved = co_await mesh::prove_connection(endpoint, conn); !proved) {
      log().warn("refused a device that did not prove its post-quantum key: {} peer={}", proved.error().text(),
                 crypto::format_endpoint_id(peer));
      co_return Result<void>{};
    }
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    auto question =
        co_await proto::recv_frame_limited<proto::UpgradeQuestion>(*stream->recv, proto::upgrade_frame_limit_bytes);
    if (!question) co_return fail(question.error().to_error());
    const bool now = *question == proto::UpgradeQuestion::UpdateNow;
    bool started = false;
    auto reply = a_.status->answer(now, &started);
    if (!reply) co_return fail(std::move(reply).error());
    if (started) {
      log().info("an admin's device asks this app to update itself peer={}", crypto::format_endpoint_id(peer));
      if (a_.repaint) a_.repaint->request_repaint();
    }
    auto sent = co_await proto::send_frame(*stream->send, *reply);
    if (!sent) co_return fail(sent.error().to_error());
    if (auto finished = co_await stream->send->finish(); !finished) co_return fail(std::move(finished).error());
    (void)co_await conn->closed();
    co_return Result<void>{};
  }

  UpgradeAnswers a_;
};

}  // namespace

void AdminDevices::set(std::set<proto::EndpointId> ids) {
  std::lock_guard lock(mutex_);
  ids_ = std::move(ids);
}

void AdminDevices::follow(std::optional<std::array<std::uint8_t, 32>> network, proto::EndpointId device) {
  std::lock_guard lock(mutex_);
  network_ = network;
  device_ = device;
}

bool AdminDevices::contains(const proto::EndpointId& id) const {
  std::optional<std::array<std::uint8_t, 32>> network;
  proto::EndpointId device;
  {
    std::lock_guard lock(mutex_);
    if (!network_) return ids_.contains(id);
    network = network_;
    device = device_;
  }
  auto keeper = mesh::rules::shared_keeper(device, *network, std::nullopt);
  auto rules = mesh::rules::keeper_rules(*keeper);
  if (!rules) {
    // A network known to sign its rules, none of them verified here yet:
    // the control plane's word alone makes nobody an admin.
    if (mesh::rules::keeper_has_rules(*keeper)) return false;
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }
  const auto admins = mesh::rules::admin_devices(rules->document);
  return std::binary_search(admins.begin(), admins.end(), id) &&
         mesh::rules::device_admitted_now(*rules, id, mesh::rules::unix_now_ms());
}

std::shared_ptr<p2p::ProtocolHandler> upgrade_answerer(UpgradeAnswers answers) {
  return std::make_shared<Answerer>(std::move(answers));
}

void UpgradeService::keep(boost::asio::any_io_executor executor, const std::shared_ptr<p2p::Endpoint>& endpoint,
                          const std::vector<proto::Device>& members,
                          std::optional<std::array<std::uint8_t, 32>> network,
                          std::shared_ptr<mesh::OwnUpdateStatus> status, std::shared_ptr<Repainter> repaint) {
  std::set<proto::EndpointId> admins;
  for (const auto& d : members)
    if (d.kind == proto::DeviceKind::Client && d.role == proto::Role::Admin && d.status == proto::DeviceStatus::Active)
      admins.insert(d.id);
  answers.admins->set(std::move(admins));
  if (endpoint) answers.admins->follow(network, endpoint->id());
  if (!endpoint || endpoint == served) return;
  served = endpoint;
  // Each connection takes its first permit before its handshake: with all
  // of them taken, a new one is refused at once.
  p2p::set_incoming_gate(*endpoint, [permits = answers.permits]() -> std::shared_ptr<void> {
    auto permit = permits->try_acquire();
    if (!permit) return nullptr;
    return std::make_shared<Semaphore::Permit>(std::move(*permit));
  });
  answers.status = std::move(status);
  answers.repaint = std::move(repaint);
  answers.endpoint = endpoint;
  router = std::make_unique<p2p::Router>(std::move(executor), endpoint);
  router->add(std::string(mesh::upgrade_protocol), upgrade_answerer(answers));
  router->start();
}

}  // namespace quorvel::desktop
