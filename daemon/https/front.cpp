// The runner of the HTTPS front: what is served, its listeners and what the
// control plane is told. The connections are front_connection.cpp's.
#include "daemon/https/front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "daemon/front_choice.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"

namespace quorvel::daemon::https {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto pass_interval = std::chrono::seconds(5);
constexpr auto certificate_check_interval = std::chrono::seconds(30);
constexpr auto report_interval = std::chrono::seconds(600);
constexpr auto report_limit = std::chrono::seconds(20);

// One listening address. `ended` is shared with the accept task, which sets it when accepting is
// over, so that a later pass drops the entry and can bind the address again.
struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<bool> ended;
};

std::string listen_text(const proto::IpAddr& ip) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), front_port)
                    : fmt::format("{}:{}", ip.to_string(), front_port);
}

// Each step runs only while `ec` is clear, so the error returned is that of the first step that
// failed.
Result<std::shared_ptr<tcp::acceptor>> bind_listener(const asio::any_io_executor& executor, const proto::IpAddr& ip) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(ip.to_string(), ec), front_port);
  if (!ec) ec = open_socket(*acceptor, at.protocol());
  // Lets an address be bound again soon after its listener was closed, while old connections still
  // linger in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

// Fronts the admins chose for this machine, in the rules' order.
std::vector<proto::Front> chosen_fronts(const mesh::rules::Document& rules, const proto::Bytes32& me) {
  std::vector<proto::Front> out;
  for (const auto& chosen : rules.fronts)
    if (chosen.machine == me) out.push_back(proto::Front{chosen.front.name, chosen.front.to, chosen.front.host});
  return out;
}

bool same_serving(const proto::Serving& a, const proto::Serving& b) {
  return proto::encode_body(a) == proto::encode_body(b);
}

// Ends at the first change of either the rules or the machine's own addresses; the caller bounds
// the wait.
Task<void> wait_changed(Watch<std::uint64_t>::Reader& rules, Watch<std::vector<proto::IpAddr>>::Reader& own) {
  const auto rules_changed = [&]() -> Task<void> { (void)co_await rules.changed(); };
  const auto own_changed = [&]() -> Task<void> { (void)co_await own.changed(); };
  (void)co_await detail::race_first(rules_changed(), own_changed());
}

}  // namespace

Task<void> run_https_front(FrontInputs inputs) {
  const auto certs = std::make_shared<Certs>(https_folder(inputs.state_dir) / "machine.pem");
  // Without a TLS setup this coroutine ends here, before any listener exists, and doesn't try
  // again.
  auto tls = make_front_tls_config(certs);
  if (!tls) {
    https_log().warn("HTTPS front: {}", tls.error().text());
    co_return;
  }
  auto state = std::make_shared<FrontState>();
  state->tls = std::move(*tls);
  auto executor = co_await asio::this_coro::executor;
  const proto::Bytes32 me = inputs.client.endpoint->id();
  auto rules_changes = inputs.keeper->changes.reader();
  auto own_changes = inputs.own.reader();
  std::map<proto::IpAddr, Listener> listeners;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<std::string> check_problem;
  std::optional<proto::Serving> reported;
  std::chrono::steady_clock::time_point reported_at{};
  // Closes the acceptors however this coroutine ends, also when it is destroyed while suspended.
  // The accept tasks are detached and hold their acceptors themselves, so dropping the map alone
  // would leave them listening. Declared after `listeners`, it is destroyed before them.
  struct CloseAll {
    std::map<proto::IpAddr, Listener>& listeners;
    ~CloseAll() {
      for (auto& entry : listeners) {
        boost::system::error_code ignored;
        entry.second.acceptor->close(ignored);
      }
    }
  } close_all{listeners};

  // Each pass works out anew what should be served, then brings the listeners, the file and the
  // control plane in line with it. The next pass comes after a change of the rules or addresses,
  // or once pass_interval is over; changes to the local files are picked up only by passing again,
  // as nothing here watches them.
  for (;;) {
    (void)rules_changes.get();
    const auto held = mesh::rules::keeper_rules(*inputs.keeper);
    auto local = read_serve_file(inputs.state_dir);
    // A file that doesn't read counts as no local fronts for this pass, and the runner goes on.
    if (!local) {
      https_log().warn("HTTPS front: {}", local.error().text());
      local = std::vector<proto::Front>{};
    }
    const bool admins = admins_choose(inputs.state_dir);
    MergedFronts merged;
    std::optional<std::string> problem;
    // Without rules nothing is served, which is only a problem when the machine has chosen
    // something itself.
    if (!held) {
      if (!local->empty()) problem = std::string(mesh::https::needs_signed_rules);
    } else if (held->document.https.on) {
      const auto& rules = held->document;
      const auto names = mesh::https::machine_certificate_names(rules, me, mesh::rules::unix_now_ms());
      auto offers = read_subnet_list(inputs.state_dir, subnet_offers_file);
      const auto chosen = chosen_fronts(rules, me);
      merged = merge_fronts(*local, chosen, admins, names, rules, me,
                            offers ? std::span<const proto::Subnet>(*offers) : std::span<const proto::Subnet>());
      if (!merged.served.empty()) {
        const auto now = std::chrono::steady_clock::now();
        // The certificate is loaded again at most every 30 seconds, though passes come every 5 or
        // sooner. `check_problem` outlives the pass, so the passes in between repeat the last
        // result instead of reporting the problem as gone.
        if (!last_check || now - *last_check >= certificate_check_interval) {
          last_check = now;
          auto loaded = certs->reload();
          check_problem = !loaded ? std::optional<std::string>(loaded.error().text())
                          : *loaded ? std::nullopt
                                    : std::optional<std::string>("no certificate yet; an admin's app signs it");
        }
        problem = check_problem;
      }
    } else if (!local->empty()) {
      problem = "HTTPS is off in this network";
    }
    {
      // The accept tasks share this state, so the list is replaced under the lock. It is copied,
      // as merged.served is still needed below.
      std::unique_lock lock(state->mutex);
      state->served = merged.served;
    }
    const auto addresses = own_changes.get();
    if (merged.served.empty()) {
      for (auto& entry : listeners) {
        boost::system::error_code ignored;
        entry.second.acceptor->close(ignored);
      }
      listeners.clear();
    } else {
      // Addresses the machine no longer has are closed and dropped. An entry whose accept task
      // ended is dropped too, so that the loop below binds that address again.
      std::erase_if(listeners, [&](auto& entry) {
        const bool gone = std::find(addresses.begin(), addresses.end(), entry.first) == addresses.end();
        if (gone) {
          boost::system::error_code ignored;
          entry.second.acceptor->close(ignored);
        }
        return gone || *entry.second.ended;
      });
      if (addresses.empty() && !problem)
        problem = "the private network is not up on this machine: Quorvel's network service has to run here";
      for (const auto& ip : addresses) {
        if (listeners.contains(ip)) continue;
        auto bound = bind_listener(executor, ip);
        if (!bound) {
          // The first problem found is kept, and the other addresses are still tried. The failed
          // one gets no entry, so the next pass tries it again.
          if (!problem) problem = fmt::format("port 443 on {}: {}", ip.to_string(), bound.error().text());
          continue;
        }
        https_log().info("serving HTTPS on {}", listen_text(ip));
        Listener listener{*bound, std::make_shared<bool>(false)};
        // The lambda captures nothing, because it may be gone while its coroutine still runs; the
        // parameters live in the coroutine's own frame.
        asio::co_spawn(
            executor,
            [](std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<FrontState> front,
               std::shared_ptr<TaskGroup> connections, std::shared_ptr<bool> ended) -> Task<void> {
              co_await accept_front_connections(std::move(acceptor), std::move(front), std::move(connections));
              *ended = true;
            }(listener.acceptor, state, inputs.tasks, listener.ended),
            asio::detached);
        listeners.emplace(ip, std::move(listener));
      }
    }

    proto::Serving serving{admins, std::move(merged.report), std::move(problem)};
    const auto now = std::chrono::steady_clock::now();
    const bool same = reported && same_serving(*reported, serving);
    // The file is written and a problem logged only on a change; the control plane is also told
    // again after 600 seconds without one.
    if (!same || now - reported_at >= report_interval) {
      if (!same) {
        if (auto wrote = write_serving_file(inputs.state_dir, serving); !wrote)
          https_log().warn("HTTPS front: {}", wrote.error().text());
        if (serving.problem) https_log().warn("HTTPS front: {}", *serving.problem);
      }
      mesh::RulesClient client = inputs.client;
      client.limit = report_limit;
      proto::HttpsRequest request = proto::https_request::Serving{serving};
      auto answer = co_await mesh::https::ask_https(client, std::move(request));
      if (!answer) {
        https_log().debug("could not tell the control plane what is served: {}", answer.error().text());
      } else if (!std::holds_alternative<proto::https_answer::Done>(*answer)) {
        https_log().debug("could not tell the control plane what is served: the control plane answered something else");
      }
      // Set whatever the answer was: after a failed report the next one comes with a change or 600
      // seconds later.
      reported = std::move(serving);
      reported_at = now;
    }
    (void)co_await with_timeout(pass_interval, wait_changed(rules_changes, own_changes));
  }
}

}  // namespace quorvel::daemon::https
