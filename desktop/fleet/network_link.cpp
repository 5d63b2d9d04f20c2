#include "desktop/fleet/network_link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cctype>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "crypto/device_key.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/agent/agent.hpp"
#include "desktop/fleet/admin_tasks.hpp"
#include "desktop/fleet/control_watch.hpp"
#include "mesh/control/browser_address.hpp"
#include "mesh/control/browser_sign_in.hpp"
#include "mesh/device_info.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/sign_in_tasks.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/membership.hpp"
#include "desktop/updates/upgrade_answers.hpp"
#include "mesh/names/map_follower.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/node.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/trust/rules_follow.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::fleet");
  return logger;
}

constexpr auto rebuild_retry = std::chrono::seconds(60);
// A step of a sign-in that takes this long is logged.
constexpr auto slow_sign_in_step = std::chrono::seconds(2);
// A page's request begun on an endpoint that a rebuild replaced (the
// admin's change of the relays, whose answer is on its way, or the load
// that follows it) gets this long to finish before that endpoint closes.
constexpr auto replaced_endpoint_grace = std::chrono::seconds(10);

// The id under which the membership's network is known here.
std::optional<proto::Bytes32> network_of(const mesh::Membership& m) {
  auto control = crypto::parse_endpoint_id(m.control);
  if (!control) return std::nullopt;
  return mesh::rules_network_id(m.network, *control);
}

// What a person pasted or typed into the sign-in pane: a ticket anywhere in
// the text, else its first two words as a control plane's ID and a join key
// when they look like one (an ID first or a join key second); a recovery
// code is told where it goes; other text asks for a ticket.
Result<proto::JoinTicket> typed_ticket(std::string_view text) {
  if (auto found = find_machine_ticket(text)) return mesh::decode_join_ticket(*found);
  if (mesh::rules::recovery_key_from_code(text)) return fail(std::string(recovery_code_pasted_text));
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < 2) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at == text.size()) break;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    words.push_back(text.substr(start, at - start));
  }
  if (words.empty()) return fail(std::string(paste_a_ticket_text));
  const bool id_first = crypto::parse_endpoint_id(words[0]).has_value();
  const bool key_second = words.size() > 1 && words[1].starts_with("qvk-");
  if (!id_first && !key_second) return fail(std::string(paste_a_ticket_text));
  return mesh::ticket_from_parts(words[0], words.size() > 1 ? std::optional(words[1]) : std::nullopt);
}

bool signed_rules_left(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "signed_rules", ec);
}

// The sign-in page comes from the control plane: only a web address opens.
Result<void> open_sign_in_page(const std::string& url) { return mesh::open_sign_in_address(url); }

// Ends once the control-plane watch connected (`signal` moved) while no
// map is live: the map watch then waits after a failure, or is still trying
// for the first time.
Task<void> connected_without_map(Watch<std::uint64_t>::Reader& signal, Watch<mesh::names::PublishedMap> map) {
  for (;;) {
    auto changing = signal.changed();
    const bool open = co_await std::move(changing);
    if (!open) {
      auto sleeping = real_clock().sleep(std::chrono::hours(24));
      co_await std::move(sleeping);
      continue;
    }
    (void)signal.get();
    if (!map.get().live) co_return;
  }
}

// The network map's watch, started again from its first try (without its
// back-off) whenever the control-plane watch connected while it has no map.
Task<void> follow_map_again_on_connect(mesh::names::MapFollowing f, Watch<std::uint64_t> connected) {
  auto signal = connected.reader();
  (void)signal.get();
  for (;;) {
    auto mapping = mesh::names::follow_network_map(f);
    auto restart = connected_without_map(signal, f.published);
    const bool ended = co_await quorvel::detail::race_first(std::move(mapping), std::move(restart));
    if (ended) co_return;
  }
}

}  // namespace

// The link's tasks, written as members of a friend so that they reach its
// state while they hold only a weak reference to it.
struct LinkTasks {
  // `new_network`: the flag of the new-network check, when it is to be made.
  static Task<void> connection(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, mesh::Membership membership,
                               std::shared_ptr<std::atomic<bool>> new_network = nullptr);
  // The network's map as this device applies it (through the signed rules
  // when there are some), for the pages: the ports it may use on each
  // machine. Runs until its task group closes. A map watch that waits
  // out its back-off starts again at once when the control-plane watch
  // connects (`connected` moves).
  static Task<void> follow_map(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, mesh::RulesClient client,
                               std::shared_ptr<mesh::rules::Keeper> keeper, Watch<std::uint64_t> connected);
  static Task<void> join(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket);
  static Task<void> email_start(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket,
                                std::string address);
  static Task<void> email_finish(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket,
                                 std::string code, std::string address);
  static Task<void> joined(std::shared_ptr<NetworkLink> link, std::uint64_t gen,
                           mesh::SignInResult<mesh::Joined> outcome, proto::JoinTicket ticket);
  static Task<Result<std::shared_ptr<p2p::Endpoint>>> rebuild(NetworkLink& link, const mesh::Membership* membership,
                                                              std::vector<std::string> relays);
  static Task<void> retire(std::weak_ptr<NetworkLink> weak, std::shared_ptr<p2p::Endpoint> old);
  // The endpoint under the key that a leave made, before the next join.
  static Task<void> take_new_key(std::weak_ptr<NetworkLink> weak, std::uint64_t gen);
  // What the sign-in tasks (mesh/control/sign_in_tasks.hpp) get from a task
  // of generation `gen`: the pane's status is the link's state, the endpoint
  // takes the ticket's relays when it names some, and a final outcome joins.
  static mesh::SignInContext sign_in_context(std::weak_ptr<NetworkLink> weak, std::uint64_t gen,
                                             std::vector<std::string> relays);
};

NetworkLink::NetworkLink(Options options) : options_(std::move(options)), executor_(options_.io->get_executor()) {
  options_.endpoint = app_endpoint_options(std::move(options_.endpoint));
  endpoint_ = options_.node.endpoint;
}

NetworkLink::~NetworkLink() = default;

std::shared_ptr<NetworkLink> NetworkLink::open(Options options) {
  std::shared_ptr<NetworkLink> link(new NetworkLink(std::move(options)));
  std::optional<mesh::Membership> membership;
  if (auto loaded = mesh::load_membership(link->options_.state_dir); loaded && *loaded) membership = **loaded;
  // The e-mail sign-in service this app offers when it is in no network.
  auto service = mesh::service_ticket();
  if (!service) log().warn("{}", service.error().text());
  {
    std::lock_guard lock(link->mutex_);
    auto& s = link->state_;
    if (membership) {
      s.state.status = LinkStatus::connecting;
      s.network_id = network_of(*membership);
      s.my_name = membership->name;
      if (auto control = crypto::parse_endpoint_id(membership->control)) s.control = *control;
    } else {
      s.rules_left_behind = signed_rules_left(link->options_.state_dir);
    }
    if (service && *service) {
      link->email_ticket_ = **service;
      s.email_offered = !membership;
    }
  }
  if (membership && link->state_.control)
    link->start([&](std::uint64_t gen) { return LinkTasks::connection(link, gen, std::move(*membership)); });
  return link;
}

LinkSnapshot NetworkLink::snapshot() const {
  std::lock_guard lock(mutex_);
  LinkSnapshot copy = state_;
  copy.new_network = new_network_->load();
  return copy;
}

std::shared_ptr<p2p::Endpoint> NetworkLink::endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

void NetworkLink::publish(const std::function<void(LinkSnapshot&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  if (options_.repaint) options_.repaint->request_repaint();
}

void NetworkLink::start(const std::function<Task<void>(std::uint64_t)>& make) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mutex_);
    gen = ++generation_;
  }
  task_ = spawn_task(executor_, make(gen));
}

void NetworkLink::stop_tasks() {
  task_.cancel();
  std::lock_guard lock(mutex_);
  ++generation_;
}

void NetworkLink::note_step(std::string_view step) {
  const auto now = std::chrono::steady_clock::now();
  if (!step_.empty() && now - step_since_ >= slow_sign_in_step)
    log().info("the sign-in spent {:.1f} s on \"{}\"", std::chrono::duration<double>(now - step_since_).count(), step_);
  step_ = step;
  step_since_ = now;
}

void NetworkLink::starting_step(LinkSnapshot& s, std::string_view step) {
  note_step(step);
  s.state = {LinkStatus::starting, std::string(step), std::nullopt};
}

void NetworkLink::task_publish(std::uint64_t gen, const std::function<void(LinkSnapshot&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // A task that was stopped or replaced changes nothing any more.
    if (gen != generation_) return;
    change(state_);
  }
  if (options_.repaint) options_.repaint->request_repaint();
}

void NetworkLink::join_with_ticket(std::string text) {
  auto ticket = typed_ticket(text);
  if (!ticket) {
    const auto message = ticket.error().text();
    publish([&](LinkSnapshot& s) { s.state = {LinkStatus::failed, message, std::nullopt}; });
    return;
  }
  if (mesh::trimmed_key(ticket->key) == mesh::email_service_key) {
    stop_tasks();
    {
      std::lock_guard lock(mutex_);
      email_ticket_ = *ticket;
    }
    publish([](LinkSnapshot& s) {
      s.state = {};
      s.email_offered = true;
    });
    return;
  }
  stop_tasks();
  publish([this](LinkSnapshot& s) { starting_step(s, reaching_server_text); });
  start([&](std::uint64_t gen) { return LinkTasks::join(weak_from_this(), gen, std::move(*ticket)); });
}

void NetworkLink::send_email_code(std::string address) {
  std::optional<proto::JoinTicket> ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = email_ticket_;
  }
  if (!ticket) return;
  stop_tasks();
  publish([this](LinkSnapshot& s) { starting_step(s, asking_code_text); });
  start([&](std::uint64_t gen) {
    return LinkTasks::email_start(weak_from_this(), gen, std::move(*ticket), std::move(address));
  });
}

void NetworkLink::sign_in_with_code(std::string code) {
  std::optional<proto::JoinTicket> ticket;
  std::string address;
  {
    std::lock_guard lock(mutex_);
    ticket = email_ticket_;
    address = state_.state.text;
  }
  if (!ticket) return;
  stop_tasks();
  publish([this](LinkSnapshot& s) { starting_step(s, checking_code_text); });
  start([&](std::uint64_t gen) {
    return LinkTasks::email_finish(weak_from_this(), gen, std::move(*ticket), std::move(code), std::move(address));
  });
}

void NetworkLink::start_over() {
  const auto status = snapshot().state.status;
  if (status != LinkStatus::starting && status != LinkStatus::browser && status != LinkStatus::email_code &&
      status != LinkStatus::failed && status != LinkStatus::removed)
    return;
  stop_tasks();
  publish([](LinkSnapshot& s) { s.state = {}; });
}

void NetworkLink::leave() {
  stop_tasks();
  new_network_->store(false);
  recovery_code_wanted_ = false;
  (void)mesh::remove_membership(options_.state_dir);
  // Leaving is for good: the rules of the network and this computer's
  // HTTPS state go too.
  mesh::rules::forget_saved_rules(options_.state_dir);
  mesh::https::forget_https_state(options_.state_dir);
  // The control plane still lists the device that left, and signed rules
  // still name it: under its old key an invite would renew that enrolment,
  // or meet it as somebody else's. It comes back as a new device, as the
  // network service does.
  if (renew_key()) start([&](std::uint64_t gen) { return LinkTasks::take_new_key(weak_from_this(), gen); });
  const bool left = signed_rules_left(options_.state_dir);
  publish([&](LinkSnapshot& s) {
    const auto changes = s.changes;
    s = LinkSnapshot{};
    s.rules_left_behind = left;
    s.changes = changes + 1;
  });
}

bool NetworkLink::renew_key() {
  auto fresh = crypto::SecretKey::try_generate();
  Result<void> written = fresh ? write_private_file(options_.state_dir / crypto::device_key_file_name, fresh->seed())
                               : fail(std::move(fresh).error());
  if (!written) {
    log().warn("this device keeps its key: {}", written.error().text());
    return false;
  }
  std::lock_guard lock(mutex_);
  options_.key = *fresh;
  return true;
}

crypto::SecretKey NetworkLink::key() const {
  std::lock_guard lock(mutex_);
  return options_.key;
}

Task<void> NetworkLink::close() {
  stop_tasks();
  auto ep = endpoint();
  if (ep) co_await ep->close();
  std::vector<std::shared_ptr<p2p::Endpoint>> retiring;
  {
    std::lock_guard lock(mutex_);
    retiring = std::exchange(retiring_, {});
  }
  for (auto& old : retiring) co_await old->close();
}

Task<void> LinkTasks::take_new_key(std::weak_ptr<NetworkLink> weak, std::uint64_t) {
  auto link = weak.lock();
  if (!link) co_return;
  std::vector<std::string> none;
  auto rebuilt = co_await rebuild(*link, nullptr, std::move(none));
  if (!rebuilt) log().warn("this device's endpoint keeps its old key until it joins: {}", rebuilt.error().text());
}

Task<void> LinkTasks::retire(std::weak_ptr<NetworkLink> weak, std::shared_ptr<p2p::Endpoint> old) {
  // Its key is the new endpoint's: at a relay the two would push each other
  // out, and the new one's first connections would wait out their
  // handshakes. So it keeps its relays only while a request begun on it is
  // under way, whose answer may come through them alone.
  const auto replaced = std::chrono::steady_clock::now();
  auto leaving = old->leave_relays_when_idle(replaced_endpoint_grace);
  co_await std::move(leaving);
  const auto waited = std::chrono::steady_clock::now() - replaced;
  if (waited < replaced_endpoint_grace)
    co_await real_clock().sleep(
        std::chrono::duration_cast<std::chrono::milliseconds>(replaced_endpoint_grace - waited));
  if (auto link = weak.lock()) {
    std::lock_guard lock(link->mutex_);
    std::erase(link->retiring_, old);
  }
  co_await old->close();
}

Task<Result<std::shared_ptr<p2p::Endpoint>>> LinkTasks::rebuild(NetworkLink& link, const mesh::Membership* membership,
                                                                 std::vector<std::string> relays) {
  auto executor = co_await boost::asio::this_coro::executor;
  // One co_await a statement: g++ 12 miscompiles two in one expression.
  std::vector<std::string> protocols = app_served_protocols();
  Result<mesh::Node> node = fail("no endpoint");
  const crypto::SecretKey key = link.key();
  if (membership)
    node = co_await mesh::node_main(executor, std::move(protocols), key, membership, link.options_.endpoint);
  else
    node =
        co_await mesh::node_with_relays(executor, std::move(protocols), std::move(relays), key, link.options_.endpoint);
  if (!node) co_return fail(std::move(node).error());
  std::shared_ptr<p2p::Endpoint> old;
  {
    std::lock_guard lock(link.mutex_);
    old = std::exchange(link.endpoint_, node->endpoint);
    link.options_.node = *node;
  }
  if (old && old != node->endpoint) {
    {
      std::lock_guard lock(link.mutex_);
      link.retiring_.push_back(old);
    }
    boost::asio::co_spawn(link.executor_, retire(link.weak_from_this(), std::move(old)), boost::asio::detached);
  }
  co_return node->endpoint;
}

Task<void> LinkTasks::connection(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, mesh::Membership membership,
                                 std::shared_ptr<std::atomic<bool>> new_network) {
  for (;;) {
    auto link = weak.lock();
    if (!link) co_return;
    auto control = crypto::parse_endpoint_id(membership.control);
    if (!control) co_return;
    auto endpoint = link->endpoint();
    std::optional<mesh::trust::RulesFollow> follow;
    Watch<std::uint64_t> connected{0};
    if (auto net = network_of(membership)) {
      mesh::RulesClient client;
      client.endpoint = endpoint;
      client.control = *control;
      client.name = membership.name;
      for (const auto& d : membership.control_addrs.direct)
        if (auto a = p2p::SocketAddr::parse(d)) client.control_direct.push_back(*a);
      follow =
          mesh::trust::start_rules_follow(*link->options_.io, client, *net, link->options_.state_dir, real_clock());
      if (follow->task) {
        follow->task->spawn(follow_map(weak, gen, client, follow->keeper, connected), "network map");
        follow->task->spawn(
            run_admin_tasks(client, *net, link->options_.state_dir, follow->keeper, link->options_.repaint, new_network,
                            [weak] {
                              if (auto l = weak.lock()) l->want_recovery_code();
                            }),
            "admin tasks");
      }
    }
    WatchHooks hooks{link->options_.state_dir, *control, endpoint,
                     [weak, gen](const std::function<void(LinkSnapshot&)>& change) {
                       if (auto l = weak.lock()) l->task_publish(gen, change);
                     },
                     connected};
    link.reset();
    const bool relays_changed = co_await follow_control_plane(std::move(hooks));
    if (follow && follow->task) follow->task->close();
    if (!relays_changed) co_return;
    log().info("the network changed its relays; connecting through them");
    link = weak.lock();
    if (!link) co_return;
    auto loaded = mesh::load_membership(link->options_.state_dir);
    if (loaded && *loaded) membership = **loaded;
    std::vector<std::string> relays;
    auto rebuilt = co_await rebuild(*link, &membership, std::move(relays));
    link.reset();
    if (!rebuilt) {
      log().warn("cannot use the network's new relays: {}", rebuilt.error().text());
      co_await real_clock().sleep(rebuild_retry);
    }
  }
}

Task<void> LinkTasks::follow_map(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, mesh::RulesClient client,
                                 std::shared_ptr<mesh::rules::Keeper> keeper, Watch<std::uint64_t> connected) {
  Watch<bool> reachable{false};
  Watch<mesh::names::PublishedMap> published;
  auto changes = published.reader();
  auto following = follow_map_again_on_connect(mesh::names::MapFollowing{.client = std::move(client),
                                                                         .keeper = std::move(keeper),
                                                                         .reachable = reachable.reader(),
                                                                         .published = published,
                                                                         .state_dir = std::nullopt},
                                               std::move(connected));
  auto publishing = [](std::weak_ptr<NetworkLink> weak, std::uint64_t gen,
                       Watch<mesh::names::PublishedMap>::Reader& changes) -> Task<void> {
    for (;;) {
      const bool more = co_await changes.changed();
      if (!more) co_return;
      const auto value = changes.get();
      std::optional<std::map<proto::EndpointId, std::vector<proto::PortRange>>> ports;
      if (value.map) {
        ports.emplace();
        for (const auto& peer : value.map->peers)
          if (!peer.ports.ranges.empty()) (*ports)[peer.id] = proto::normalize_port_ranges(peer.ports.ranges);
      }
      auto link = weak.lock();
      if (!link) co_return;
      link->task_publish(gen, [&](LinkSnapshot& s) {
        s.allowed_ports = std::move(ports);
        s.map = value.map;
      });
    }
  }(weak, gen, changes);
  (void)co_await quorvel::detail::race_first(std::move(following), std::move(publishing));
}

Task<void> LinkTasks::joined(std::shared_ptr<NetworkLink> link, std::uint64_t gen,
                             mesh::SignInResult<mesh::Joined> outcome, proto::JoinTicket ticket) {
  if (!outcome) {
    const auto text = outcome.error().text();
    const bool left = signed_rules_left(link->options_.state_dir);
    link->task_publish(gen, [&](LinkSnapshot& s) {
      link->note_step({});
      s.state = {LinkStatus::failed, text, std::nullopt};
      s.rules_left_behind = left;
    });
    co_return;
  }
  link->task_publish(gen, [&](LinkSnapshot& s) { link->starting_step(s, reading_rules_text); });
  const mesh::Joined answer = *outcome;
  mesh::TicketControl control{ticket.control, ticket.control_addrs, ticket.trust};
  proto::ControlAnswer control_answer{answer};
  auto done = co_await mesh::join_network(std::move(control_answer), std::move(control), link->options_.state_dir,
                                          link->endpoint());
  if (!done) {
    const auto text = done.error().text();
    link->task_publish(gen, [&](LinkSnapshot& s) {
      link->note_step({});
      s.state = {LinkStatus::failed, text, std::nullopt};
    });
    co_return;
  }
  auto membership = mesh::load_membership(link->options_.state_dir);
  if (!membership || !*membership) {
    const auto text = membership ? std::string("the membership was not saved") : membership.error().text();
    link->task_publish(gen, [&](LinkSnapshot& s) { s.state = {LinkStatus::failed, text, std::nullopt}; });
    co_return;
  }
  const auto& m = **membership;
  // The endpoint takes the network's relays before it follows the network,
  // and before the pages learn that this device is in it: a job that a page
  // starts from then on uses the endpoint that stays, not the one closed here.
  std::vector<std::string> relays;
  auto rebuilt = co_await rebuild(*link, &m, std::move(relays));
  if (!rebuilt) log().warn("cannot use the network's relays: {}", rebuilt.error().text());
  link->task_publish(gen, [&](LinkSnapshot& s) {
    link->note_step({});
    s.state = {LinkStatus::connecting, {}, std::nullopt};
    s.me = done->device;
    s.my_name = done->device.name;
    s.network_id = network_of(m);
    s.control = ticket.control;
    s.rules_left_behind = false;
    ++s.changes;
  });
  std::weak_ptr<NetworkLink> weak = link;
  auto new_network = link->new_network_;
  link.reset();
  co_await connection(std::move(weak), gen, m, std::move(new_network));
}

mesh::SignInContext LinkTasks::sign_in_context(std::weak_ptr<NetworkLink> weak, std::uint64_t gen,
                                               std::vector<std::string> relays) {
  mesh::SignInContext c;
  c.info = mesh::local_device_info();
  c.open_page = open_sign_in_page;
  c.show = [weak, gen](mesh::SignInPane shown) {
    auto link = weak.lock();
    if (!link) return;
    LinkState state;
    if (const auto* page = std::get_if<mesh::sign_in_status::Link>(&shown)) {
      state = {LinkStatus::browser, page->url, page->code};
    } else if (const auto* entry = std::get_if<mesh::email_status::CodeEntry>(&shown)) {
      state = {LinkStatus::email_code, entry->email, entry->error};
    } else if (const auto* failed = std::get_if<mesh::email_status::Failed>(&shown)) {
      state = {LinkStatus::failed, failed->error, std::nullopt};
    }
    link->task_publish(gen, [&](LinkSnapshot& s) {
      link->note_step({});
      s.state = state;
    });
  };
  c.start_endpoint = [weak, relays = std::move(relays)]() -> Task<Result<std::shared_ptr<p2p::Endpoint>>> {
    auto link = weak.lock();
    if (!link) co_return fail("the app is closing");
    // An endpoint of the key before a leave is not this device any more.
    if (relays.empty() && link->endpoint()->id() == link->key().public_key()) co_return link->endpoint();
    auto rebuilt = co_await rebuild(*link, nullptr, relays);
    co_return rebuilt;
  };
  c.finish = [weak, gen](std::shared_ptr<p2p::Endpoint>, proto::JoinTicket ticket,
                         mesh::SignInResult<mesh::Joined> outcome) -> Task<void> {
    auto link = weak.lock();
    if (!link) co_return;
    co_await joined(std::move(link), gen, std::move(outcome), std::move(ticket));
  };
  return c;
}

Task<void> LinkTasks::join(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket) {
  mesh::SignInContext context = sign_in_context(weak, gen, ticket.relays);
  co_await mesh::sign_in_client(std::move(context), std::move(ticket));
}

Task<void> LinkTasks::email_start(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket,
                                  std::string address) {
  mesh::SignInContext context = sign_in_context(weak, gen, ticket.relays);
  co_await mesh::email_code_start(std::move(context), std::move(ticket), std::move(address));
}

Task<void> LinkTasks::email_finish(std::weak_ptr<NetworkLink> weak, std::uint64_t gen, proto::JoinTicket ticket,
                                   std::string code, std::string address) {
  std::shared_ptr<p2p::Endpoint> endpoint;
  if (auto link = weak.lock()) endpoint = link->endpoint();
  if (!endpoint) co_return;
  mesh::SignInContext context = sign_in_context(weak, gen, {});
  co_await mesh::email_code_finish(std::move(context), std::move(endpoint), std::move(ticket), std::move(code),
                                   std::move(address));
}

}  // namespace quorvel::desktop
