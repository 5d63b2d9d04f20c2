#pragma once
// The network "office" of the test world for the rules client's jobs: Alice
// and Bob (admins), Carol (member), Alice's and Carol's apps, the machine
// "nas", and devices that wait for a yes. The trust service sits behind a
// handler that may lose answers, the way a connection that breaks after the
// question does.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <variant>
#include <memory>
#include <string>

#include "base/timeout.hpp"
#include "control/world/world.hpp"
#include "control/signed/trust_codec.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/devices.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::trust::testing {

using namespace quorvel::testing;
using TestDevice = quorvel::testing::WorldDevice;

// What the handler does with the next proposal (and after it).
enum class Fate {
  answer,            // the service's own handling
  lose_answer,       // handled and stored, the answer never sent
  drop,              // closed before the service sees it
  lose_answer_then_drop_all,  // handled, answer lost, every later question dropped
};

// Serves quorvel/trust/1 with the service's handler of one question and
// decides the fate of each proposal (Propose) by `proposal_fate`.
class FatefulTrust final : public p2p::ProtocolHandler {
 public:
  explicit FatefulTrust(server::ControlServer server) : server_(std::move(server)) {}

  std::atomic<Fate> proposal_fate{Fate::answer};
  // While above 0, a proposal is answered Behind (another admin was faster)
  // and not handled.
  std::atomic<int> behind_proposals{0};
  // While true, the first header of every State answer carries a signature
  // with one bit flipped, the way a control plane that lost its way would.
  std::atomic<bool> break_signatures{false};
  // Questions asked, by the request's variant index.
  std::array<std::atomic<int>, std::variant_size_v<proto::TrustRequest>> asked{};

  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return;
    auto body = co_await proto::read_frame(*stream->recv, signed_rules::large_request_bytes);
    if (!body) co_return;
    auto request = signed_rules::decode_trust_request(*body);
    if (!request) co_return;
    ++asked[request->index()];
    if (dropping_) {
      conn->close(1, "dropped");
      co_return;
    }
    Fate fate = Fate::answer;
    std::optional<proto::TrustAnswer> pretended;
    if (std::holds_alternative<proto::trust_request::Propose>(*request)) {
      fate = proposal_fate.exchange(Fate::answer);
      if (behind_proposals.fetch_sub(1) > 0) pretended = proto::trust_answer::Behind{newest_stored()};
    }
    if (fate == Fate::drop) {
      conn->close(1, "dropped");
      co_return;
    }
    auto reply = pretended ? signed_rules::Reply(*pretended)
                           : signed_rules::handle_trust_request(server_, conn->remote_id(), *request);
    if (fate != Fate::answer) {
      if (fate == Fate::lose_answer_then_drop_all) dropping_ = true;
      conn->close(1, "lost");
      co_return;
    }
    proto::TrustAnswer answer =
        reply ? std::move(*reply) : proto::TrustAnswer(proto::trust_answer::Refused{reply.error()});
    if (auto* state = std::get_if<proto::trust_answer::State>(&answer);
        state && break_signatures && !state->state.headers.empty() && !state->state.headers.front().sig.empty()) {
      state->state.headers.front().sig.front() ^= 1;
    }
    const std::vector<std::uint8_t> out = signed_rules::encode_trust_answer(answer);
    auto sent = co_await proto::write_frame(*stream->send, out);
    if (!sent) co_return;
    if (auto finished = co_await stream->send->finish(); !finished) co_return;
    // The answer must reach the device before the connection goes: the
    // device closes it once it has read the answer.
    auto stopped = stream->send->stopped();
    (void)co_await with_timeout(std::chrono::seconds(5), std::move(stopped));
    conn->close(0, "");
  }

  // The network whose newest number a pretended Behind names.
  std::string network;

 private:
  std::uint64_t newest_stored() {
    auto locked = server_.lock_store();
    auto known = store::store_load_trust(locked, network);
    return known && *known ? (*known)->newest_number() : 0;
  }

  server::ControlServer server_;
  std::atomic<bool> dropping_{false};
};

inline proto::Bytes32 network_id(const std::string& network) {
  proto::Bytes32 id{};
  auto bytes = must(crypto::from_hex(network));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// A valid recovery code: 32 symbols of the code's alphabet.
inline std::string code_of(char symbol) { return std::string(32, symbol); }

// The cast: Alice's and Carol's apps and the machine nas, joined by ticket
// (join()) before a test turns the rules on.
struct TrustNetwork {
  explicit TrustNetwork(boost::asio::any_io_executor ex) : s(ex, fateful_trust(fateful)) {
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    s.add_person("carol@example.com", proto::Role::Member, "Carol");
    net = s.net;
    fateful->network = s.network;
  }

  Task<void> join() {
    alice = co_await s.join_app("alice@example.com", "alice-laptop");
    carol = co_await s.join_app("carol@example.com", "carol-laptop");
    nas = co_await s.join_machine("nas");
  }

  // Alice's app turns the signed rules on with a first version.
  Task<void> turn_on() {
    const proto::TrustRequest first = propose_request(s.first_version(alice));
    must(co_await mesh::ask_trust(alice.client, first));
  }

  // A device of a person that waits for an admin's yes.
  TestDevice waiting_app(const std::string& email, const std::string& host) {
    store::EnrolOptions options;
    options.approved_at_once = false;
    return s.enrol_app(email, host, options);
  }

  std::shared_ptr<rules::Keeper> keeper(const TestDevice& d) { return rules::shared_keeper(d.id(), net, std::nullopt); }
  std::shared_ptr<const rules::CheckedRules> kept(const TestDevice& d) { return rules::keeper_rules(*keeper(d)); }

  // The trust service behind the handler that decides the fate of answers.
  static WorldOptions fateful_trust(std::shared_ptr<FatefulTrust>& made) {
    WorldOptions options;
    options.handlers.emplace_back(std::string(signed_rules::trust_protocol), [&made](World& w) {
      made = std::make_shared<FatefulTrust>(w.server());
      return made;
    });
    return options;
  }

  std::shared_ptr<FatefulTrust> fateful;
  World s;
  TestDevice alice, carol, nas;
  proto::Bytes32 net{};
};

inline std::string text_of(const Result<void>& r) { return r ? std::string("ok") : r.error().text(); }
inline std::string text_of(const Result<std::string>& r) { return r ? *r : r.error().text(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

}  // namespace quorvel::mesh::trust::testing
