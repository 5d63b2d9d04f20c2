// The admin app's single questions on quorvel/console/1: against the real
// control server's console service on loopback (state, closing, answers to
// wishes), against control planes played by the test (wrong answers, no
// answer in time) and against control planes without the protocol.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/channel.hpp"
#include "crypto/encoding.hpp"
#include "control/services/tests/frames.hpp"
#include "control/store/server_settings.hpp"
#include "mesh/control/console_client.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/tests/played_control.hpp"
#include "mesh/rules/audit_log.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {
namespace {

using services::testing::hang_guard;
using services::testing::must;
using services::testing::run;

using services::testing::World;
using services::testing::deny_all;
using services::testing::join_peer;
using testing::client_of;

// The console program of the website is `website`'s endpoint.
void set_website(World& w, std::optional<std::string> address, const p2p::Endpoint& website) {
  auto s = w.server().lock_store();
  // The website is known to the server by the endpoint's id in hex, so a later call with the same
  // endpoint and another address changes only the address. The address goes in as it is written:
  // the store is expected to take even one with a wrong scheme, and the refusal comes when the
  // console is asked.
  std::optional<store::Website> site;
  if (address) site = store::Website{*address, crypto::to_hex(website.id())};
  EXPECT_TRUE(store::store_set_website(s, site));
}

// What the website does with the address the app opened: it enters the
// console with the link secret after "#".
Task<Result<proto::ConsoleAnswer>> enter_from_website(const RulesClient& website, const std::string& address) {
  proto::console_request::Enter enter;
  // The secret travels as hex, 64 digits for 32 bytes. In an address without "#", find gives npos
  // and npos + 1 wraps to 0, so the whole address is tried as hex; the "h" of "https" is no hex
  // digit, and the helper fails below instead of entering with rubbish.
  auto secret = crypto::from_hex(address.substr(address.find('#') + 1));
  // The length has to be checked before the copy, which writes as many bytes as were decoded
  // without looking at the room in `enter.secret`.
  if (!secret || secret->size() != 32) co_return fail("no link secret in " + address);
  std::copy(secret->begin(), secret->end(), enter.secret.bytes.begin());
  // The website names the visitor's address itself. The admin's device later gets exactly this
  // text as `from`, not the loopback address the test really runs on.
  enter.address = "203.0.113.5";
  const proto::ConsoleRequest request = enter;
  auto asking = ask_console(website, request);
  co_return co_await std::move(asking);
}

// An admin's device of the network and the endpoint of the website's
// console program.
Task<std::pair<quorvel::testing::WorldDevice, std::shared_ptr<p2p::Endpoint>>> admin_and_website(
    World& w, boost::asio::any_io_executor ex) {
  // Only the admin's device joins the network. The website's endpoint has a fresh key and offers
  // no protocol of its own: it can dial the server, which learns of it through set_website.
  auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
  auto site = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
  co_return std::pair{std::move(admin), std::move(site)};
}

// One server goes through all the stages in turn: no website, a console opened and entered, a
// website with a bad address, the console closed. Each stage builds on the state the one before
// left, so they can't be reordered.
TEST(ConsoleQuestions, StateClosingAndAnswersOfTheRealServer) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto [admin, site] = co_await admin_and_website(w, ex);
    RulesClient client = client_of(admin.endpoint, w.control_id(), w.control_addr());
    RulesClient website = client_of(site, w.control_id(), w.control_addr());

    auto none = co_await console_state(client);
    CO_ASSERT_TRUE(none);
    EXPECT_EQ(none->site, std::nullopt) << "no website is no error";
    EXPECT_EQ(none->open, std::nullopt);
    const proto::WishOutcome no = proto::wish_outcome::No{};
    // Wish 7 exists at no time in this test. Without a console the missing console is reported;
    // the same question further down, with a console open, gets as far as looking for the wish and
    // reports that instead.
    auto no_console = co_await answer_console_wish(client, 7, no);
    CO_ASSERT_FALSE(no_console);
    EXPECT_EQ(no_console.error().text(), "this device has no console open on the website");

    // The stored address differs from the one the app opens in its capitals and its last slash.
    // Opening must still succeed, so the two are matched in normal form and not as raw text.
    set_website(w, "https://Console.Example/", *site);
    const std::string website_address = "https://console.example";
    auto opened = co_await open_website_console(client, website_address);
    CO_ASSERT_TRUE(opened);
    // The secret exists only in the address that opening returned, so entering has to come after
    // it.
    auto entered = co_await enter_from_website(website, opened->address);
    CO_ASSERT_TRUE(entered && std::holds_alternative<proto::console_answer::Entered>(*entered));
    auto open = co_await console_state(client);
    CO_ASSERT_TRUE(open);
    EXPECT_EQ(open->site, std::optional<std::string>("https://console.example")) << "in normal form";
    CO_ASSERT_TRUE(open->open);
    EXPECT_EQ(open->open->from, "203.0.113.5");
    const proto::WishOutcome made = proto::wish_outcome::Done{"made it"};
    auto no_wish = co_await answer_console_wish(client, 7, made);
    CO_ASSERT_FALSE(no_wish);
    EXPECT_EQ(no_wish.error().text(), "the console of this device has no such wish");

    // The console entered above is still open here. The state question fails as a whole over the
    // bad address and doesn't give the half it could answer.
    set_website(w, "ftp://console.example", *site);
    auto bad_site = co_await console_state(client);
    CO_ASSERT_FALSE(bad_site);  // even with a console open
    EXPECT_EQ(bad_site.error().text(),
              "\"ftp://console.example\" is not the address of a website: it has to begin with https://");

    // Closing has to work while the stored address is still the bad one. The address is put right
    // only afterwards, because the state question would otherwise fail again and `open` could not
    // be looked at.
    auto closed = co_await close_console(client);
    CO_ASSERT_TRUE(closed);
    set_website(w, "https://console.example", *site);
    auto after = co_await console_state(client);
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(after->open, std::nullopt);
    co_await site->close();
    co_await w.stop();
  });
}

// What play_console saw. `request` stays empty when no stream came, the frame could not be read or
// its body did not decode; `closed` is set once the connection has ended.
struct Played {
  std::optional<proto::ConsoleRequest> request;
  std::optional<p2p::CloseReason> closed;
};

// A control plane on quorvel/console/1 for one connection: it reads one
// question, answers with `answer` when there is one (else never), and
// reports what it saw once the connection has ended.
Task<void> play_console(std::shared_ptr<p2p::Endpoint> server, std::optional<proto::ConsoleAnswer> answer,
                        Channel<Played> seen) {
  Played played;
  auto conn = must(co_await server->accept());
  // A failed stream is not fatal here, unlike a failed accept: the function goes on to wait for
  // the end of the connection and still reports, so the test sees an empty `request` instead of
  // waiting for a report that never comes.
  auto stream = co_await conn->accept_bi_stream();
  if (stream) {
    auto body = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    if (body) {
      if (auto decoded = proto::decode_body<proto::ConsoleRequest>(*body)) played.request = std::move(*decoded);
    }
    // Without an answer the stream is neither written nor finished, and it stays open while the
    // function waits below. The client therefore meets silence, not an ended stream, and has to
    // give up by its own limit.
    if (answer) {
      auto bytes = proto::encode_body(*answer);
      (void)co_await proto::write_frame(*stream->send, bytes);
      (void)co_await stream->send->finish();
    }
  }
  // Waiting for the client's close keeps the connection alive until the answer has been read, and
  // yields the reason the test checks. The report is sent only after this, so whoever receives it
  // knows the connection is over.
  played.closed = co_await conn->closed();
  (void)co_await seen.send(std::move(played));
}

std::vector<std::uint64_t> ids_of(const std::vector<proto::AuditEntry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// The website's session reads the network's activity through its link, as
// the admin's app reads it on the control protocol; a session that is not
// open is told so, and a control plane that cannot be reached on the
// console protocol is named.
TEST(ConsoleQuestions, AWebsiteSessionReadsTheAuditLogThroughItsLink) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto [admin, site] = co_await admin_and_website(w, ex);
    RulesClient client = client_of(admin.endpoint, w.control_id(), w.control_addr());
    RulesClient website = client_of(site, w.control_id(), w.control_addr());
    set_website(w, "https://console.example", *site);
    auto opened = co_await open_website_console(client, "https://console.example");
    CO_ASSERT_TRUE(opened);
    auto entered = co_await enter_from_website(website, opened->address);
    CO_ASSERT_TRUE(entered);
    // This points into `entered`, which has to stay in place and unchanged as long as the secret
    // is used below.
    const auto* session = std::get_if<proto::console_answer::Entered>(&*entered);
    CO_ASSERT_TRUE(session);

    const rules::AuditFetch on_control = audit_pages_on_one_connection(client);
    // Both roads are paged with the same arguments, so their lists can be compared entry by entry.
    // The comparison also relies on reading the log adding no entry to it.
    auto seen_by_admin = co_await rules::page_audit_log(on_control, {}, 0, std::nullopt);
    CO_ASSERT_TRUE(seen_by_admin);
    EXPECT_FALSE(seen_by_admin->empty()) << "opening the console is in the log";
    const ConsoleLink link(website);
    const rules::AuditFetch through_link = console_audit_pages(link, session->secret, true);
    // The second round uses the same link and the same fetch: one complete paging must leave both
    // fit for another.
    for (int question = 0; question < 2; ++question) {
      auto seen = co_await rules::page_audit_log(through_link, {}, 0, std::nullopt);
      // The assertion below would not show why the question failed, so the error's text is
      // reported first.
      if (!seen) ADD_FAILURE() << seen.error().text();
      CO_ASSERT_TRUE(seen);
      EXPECT_EQ(ids_of(*seen), ids_of(*seen_by_admin)) << "question " << question;
    }

    // A secret no console was opened with. Link and website are the same as before, so the secret
    // alone makes the difference between an answer and "locked".
    proto::Secret stranger;
    stranger.bytes.fill(7);
    const rules::AuditFetch not_open = console_audit_pages(link, stranger, true);
    auto locked = co_await rules::page_audit_log(not_open, {}, 0, std::nullopt);
    CO_ASSERT_FALSE(locked);
    EXPECT_TRUE(is_console_locked(locked.error())) << locked.error().text();

    // This endpoint is up and can be reached, but it doesn't offer the console protocol, so the
    // connection fails while the protocol is agreed on.
    auto control_only = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"quorvel/control/4"},
                                                 p2p::testing::loopback_options()));
    // The session's secret is a good one here, so the failure can't be mistaken for a locked
    // console.
    const rules::AuditFetch unreachable = console_audit_pages(
        ConsoleLink(client_of(site, control_only->id(), control_only->local_addr())), session->secret, true);
    auto failed = co_await rules::page_audit_log(unreachable, {}, 0, std::nullopt);
    CO_ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("connecting to the control plane: ")) << failed.error().text();
    EXPECT_TRUE(failed.error().causes().empty()) << "the cause is in the text, not kept";
    co_await control_only->close();
    co_await site->close();
  });
}

TEST(ConsoleQuestions, WhatAPlayedControlPlaneAnswers) {
  run([](auto ex) -> Task<void> {
    auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(console_protocol_name)},
                                           p2p::testing::loopback_options()));
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    RulesClient client = client_of(device, server->id(), server->local_addr());
    // The silent case lasts as long as this limit, so it is short. It has to stay well below
    // hang_guard, which bounds the wait for the report further down.
    client.limit = std::chrono::milliseconds(300);

    // A well-formed answer, but to another question. It must be refused for its kind, and the
    // error has to quote what came.
    const proto::ConsoleAnswer state = proto::console_answer::State{"https://console.example", std::nullopt};
    const proto::ConsoleAnswer refused =
        proto::console_answer::Refused{{proto::ControlErrorCode::Forbidden, "only admin devices can do this"}};
    struct Case {
      const char* what;
      std::optional<proto::ConsoleAnswer> answer;
      std::string want;
    };
    const Case cases[] = {
        {"a State to Close", state, "unexpected response: " + proto::diag_text(state)},
        {"a refusal", refused, "only admin devices can do this"},
        {"no answer in time", std::nullopt, "the control plane does not answer"},
    };
    for (const auto& c : cases) {
      // Room for one report lets play_console hand it over and end even when the test isn't
      // receiving yet.
      Channel<Played> seen(1);
      // Each round plays the server for one connection only, so close_console has to dial anew
      // every time, and the player must be started before the question is asked.
      boost::asio::co_spawn(ex, play_console(server, c.answer, seen), boost::asio::detached);
      auto result = co_await close_console(client);
      CO_ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.want) << c.what;
      auto receiving = seen.recv();
      // Two layers: the outer one is empty when the guard ran out, the inner one when the channel
      // ended without a report. Both are checked before the report is touched.
      auto played = co_await with_timeout(hang_guard, std::move(receiving));
      CO_ASSERT_TRUE(played && *played);
      EXPECT_TRUE((*played)->request && std::holds_alternative<proto::console_request::Close>(*(*played)->request));
      CO_ASSERT_TRUE((*played)->closed);
      // The client ends the connection in the same way after a wrong answer, a refusal and
      // silence: code 0 and "done". The failure is told to the caller, not to the control plane.
      EXPECT_EQ((*played)->closed->kind, p2p::CloseReason::Kind::application) << c.what;
      EXPECT_EQ((*played)->closed->code, 0u);
      EXPECT_EQ((*played)->closed->reason, "done") << c.what;
    }
    co_await device->close();
    co_await server->close();
  });
}

TEST(ConsoleQuestions, AControlPlaneWithoutTheProtocolSaysWhatToUpdate) {
  run([](auto ex) -> Task<void> {
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    // One control plane knows only quorvel/control/4; the other takes the
    // console protocol's connections but has no service for them.
    auto control_only = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"quorvel/control/4"},
                                                 p2p::testing::loopback_options()));
    auto unserved = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(console_protocol_name)},
                                             p2p::testing::loopback_options()));
    // The router is started without a service registered, so it takes the connection and then has
    // nobody to give it to. The first server already refuses while the protocol is agreed on; both
    // must end in the same text.
    p2p::Router router(ex, unserved);
    router.start();
    const std::vector<std::shared_ptr<p2p::Endpoint>> servers{control_only, unserved};
    for (const auto& server : servers) {
      RulesClient client = client_of(device, server->id(), server->local_addr());
      auto state = co_await console_state(client);
      CO_ASSERT_FALSE(state);
      EXPECT_EQ(state.error().text(), no_console_protocol_text);
    }
    co_await device->close();
    co_await control_only->close();
    // The grace only bounds a hung test: a loaded machine may take a while
    // to end the refused connections.
    must(co_await router.shutdown(hang_guard));
  });
}

TEST(ConsoleLocked, IsToldByItsKindNotByItsText) {
  // Adding context changes the text but keeps the kind, so the error is still recognised further
  // up. A plain error with exactly the same words is not.
  const Error locked = console_locked();
  EXPECT_EQ(locked.text(), "the console is locked");
  EXPECT_TRUE(is_console_locked(locked));
  EXPECT_TRUE(is_console_locked(locked.context("asking the console")));
  EXPECT_FALSE(is_console_locked(Error("the console is locked")));
  EXPECT_EQ(locked.detail()->debug(), "ConsoleLocked");
}

}  // namespace
}  // namespace quorvel::mesh
