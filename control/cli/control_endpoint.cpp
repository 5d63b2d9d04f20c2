#include "control/cli/control_endpoint.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/wire/relay_lists.hpp"
#include "p2p/relay/client.hpp"

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_control::relay");
  return l;
}

constexpr auto first_retry = std::chrono::seconds(1);
constexpr auto last_retry = std::chrono::seconds(30);

}  // namespace

// Keeps one relay connection: tries the relays in order, stays on the first
// that lets the endpoint in and starts again when it drops.
class HomeRelay : public std::enable_shared_from_this<HomeRelay> {
 public:
  HomeRelay(asio::any_io_executor executor, std::vector<p2p::relay::RelaySetting> relays, crypto::SecretKey key)
      : executor_(std::move(executor)), relays_(std::move(relays)), key_(std::move(key)) {}

  void start(asio::io_context& io) {
    tasks_ = std::make_unique<TaskGroup>(io);
    tasks_->spawn(keep(shared_from_this()), "home relay");
  }

  void stop() {
    if (tasks_) tasks_->close();
    std::lock_guard lock(mutex_);
    if (client_) client_->close();
  }

  Watch<std::optional<std::string>> url{std::nullopt};

 private:
  static Task<void> keep(std::shared_ptr<HomeRelay> self) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry);
    asio::steady_timer timer(self->executor_);
    for (;;) {
      for (const auto& relay : self->relays_) {
        auto client = co_await p2p::relay::RelayClient::connect(self->executor_, relay, self->key_);
        if (!client) {
          log().debug("{}", client.error().text());
          continue;
        }
        {
          std::lock_guard lock(self->mutex_);
          self->client_ = *client;
        }
        self->url.set(relay.url);
        delay = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry);
        // Nothing is sent through the relay from here yet; what arrives is
        // read so that the relay's queue for this endpoint stays empty.
        for (;;) {
          auto event = co_await (*client)->receive();
          if (!event) break;
        }
        log().info("relay {} dropped: {}", relay.url, (*client)->close_reason());
        self->url.set(std::nullopt);
        std::lock_guard lock(self->mutex_);
        self->client_.reset();
        break;
      }
      timer.expires_after(delay);
      co_await timer.async_wait(asio::use_awaitable);
      delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(last_retry));
    }
  }

  asio::any_io_executor executor_;
  std::vector<p2p::relay::RelaySetting> relays_;
  crypto::SecretKey key_;
  std::unique_ptr<TaskGroup> tasks_;
  std::mutex mutex_;
  std::shared_ptr<p2p::relay::RelayClient> client_;
};

OwnAddress BoundEndpoint::own_address() const {
  OwnAddress out;
  if (auto u = home->url.reader().get()) out.relays.push_back(*u);
  for (const auto& a : endpoint->own_addresses().addresses) out.direct.push_back(a.text());
  return out;
}

Task<bool> BoundEndpoint::wait_for_relay(std::chrono::milliseconds limit) const {
  if (relays.empty()) co_return false;
  auto reader = home->url.reader();
  auto reached = co_await with_timeout(limit, [](Watch<std::optional<std::string>>::Reader r) -> Task<bool> {
    auto v = co_await r.wait_for([](const std::optional<std::string>& u) { return u.has_value(); });
    co_return v.has_value();
  }(reader));
  co_return reached && *reached;
}

void BoundEndpoint::stop_relay() const { home->stop(); }

Task<Result<BoundEndpoint>> build_endpoint(asio::io_context& io, std::vector<std::string> protocols,
                                           std::vector<std::string> relays, crypto::SecretKey key,
                                           p2p::EndpointOptions options) {
  const asio::any_io_executor executor = io.get_executor();
  // No relays of its own: the public defaults, where this build knows any.
  if (relays.empty()) relays = wire::default_relay_urls();
  auto settings = p2p::relay::collect_relays(relays);
  if (!settings) co_return fail(std::move(settings).error().context("binding endpoint"));
  auto endpoint = p2p::Endpoint::bind(executor, key, std::move(protocols), std::move(options));
  if (!endpoint) co_return fail(std::move(endpoint).error());
  BoundEndpoint bound;
  bound.relays = *settings;
  bound.endpoint = *endpoint;
  bound.home = std::make_shared<HomeRelay>(executor, *settings, key);
  if (!bound.relays.empty()) bound.home->start(io);
  co_return bound;
}

Result<std::shared_ptr<p2p::Endpoint>> bind_door_endpoint(asio::io_context& io, std::vector<std::string> protocols,
                                                          const std::string& relay, const crypto::SecretKey& key) {
  auto setting = p2p::relay::parse_relay_address(relay);
  if (!setting) return fail(std::move(setting).error().context("binding endpoint"));
  auto endpoint = p2p::Endpoint::bind(io.get_executor(), key, std::move(protocols));
  if (!endpoint) return fail(std::move(endpoint).error());
  auto home = std::make_shared<HomeRelay>(io.get_executor(), std::vector<p2p::relay::RelaySetting>{*setting}, key);
  home->start(io);
  // The handle the door keeps owns the relay connection too.
  std::shared_ptr<p2p::Endpoint> bound = *endpoint;
  p2p::Endpoint* raw = bound.get();
  return std::shared_ptr<p2p::Endpoint>(raw, [bound, home](p2p::Endpoint*) mutable {
    home->stop();
    bound.reset();
  });
}

}  // namespace quorvel::control
