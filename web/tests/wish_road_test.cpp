// A wish from the website console against a real control server on
// loopback with signed rules: asked by the website, fetched and described by
// an admin's app, carried out through the edit of the signed rules and
// answered; a wish whose network changed after the admin was asked; and the
// update channel, which goes through the settings request.

#include <gtest/gtest.h>

#include "control/services/console_views.hpp"
#include "control/world/world.hpp"
#include "control/signin/console_server.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/console_client.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/keeper.hpp"
#include "web/wish_preview.hpp"

namespace quorvel::web {
namespace {

using quorvel::testing::must;
using quorvel::testing::run;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;
namespace rq = proto::console_request;
namespace ca = proto::console_answer;
namespace wc = proto::wish_change;

// The test world's office: Alice (admin) and Carol (member) with a laptop
// each and the machine nas, a website console whose program is `website`,
// and the world's console service, which the website's questions go to
// (the router's own, so that its shutdown reaches what they started).
struct Office {
  // The `website` key is made after `w` but before this body runs, so its id is ready to be stored
  // as the id of the console program. The guard `s` holds the store until the constructor ends.
  explicit Office(boost::asio::any_io_executor ex) : w(ex, console_of(console)) {
    w.add_person("alice@example.com", proto::Role::Admin, "Alice");
    w.add_person("carol@example.com", proto::Role::Member, "Carol");
    auto s = w.server().lock_store();
    must(store::store_set_website(s,
                                  store::Website{"https://console.example.com", crypto::format_endpoint_id(website)}));
  }

  // The environment is filled last because the network and Alice's client are known only after the
  // joins. `env.waiting` stays unset, so `prepare_wish` falls back to the waiting devices of the
  // keeper.
  Task<void> join() {
    alice = co_await w.join_app("alice@example.com", "alice-laptop");
    carol = co_await w.join_app("carol@example.com", "carol-laptop");
    nas = co_await w.join_machine("nas");
    env.network = w.net;
    env.client = alice.client;
  }

  // Kept apart from `join` so that a test can look at a wish while the rules are still unsigned.
  // The tests count from the version this makes: it is number 1, and the next change of the rules
  // is number 2.
  Task<void> sign_rules() { co_await w.sign(alice); }

  // `kept` gives the rules as Alice's device holds them, while `newest_stored` gives a bare
  // version number, which the tests compare to see whether an edit added a version.
  std::shared_ptr<const mesh::rules::CheckedRules> kept() { return w.kept(alice); }
  std::uint64_t newest_stored() { return w.newest_stored(); }

  // The website's own questions, as its peer asks them.
  // Every awaited call below is made a statement before its wait: g++ 12
  // destroys the argument temporaries of an awaited call twice.
  Task<proto::ConsoleAnswer> website_asks(const proto::ConsoleRequest& request) {
    // The service is called directly with the website's id as the asking peer. A failed call is
    // folded into `ca::Refused`, so a test has one variant to look at whether the service refused
    // in its answer or failed.
    auto serving = console->serve(request, website);
    auto answer = co_await std::move(serving);
    if (!answer) co_return proto::ConsoleAnswer{ca::Refused{std::move(answer).error()}};
    co_return std::move(*answer);
  }

  Task<void> stop() { co_await w.stop(); }

  // Static because it runs while the members of `Office` are still being initialized. The handler
  // keeps a reference to `made`, so that pointer must live as long as the handler may be called.
  // The world and `made` share one service, which lets `website_asks` reach the same sessions and
  // wishes as the apps do.
  static quorvel::testing::WorldOptions console_of(std::shared_ptr<signin::ConsoleServer>& made) {
    quorvel::testing::WorldOptions options;
    options.handlers.emplace_back(std::string(signin::console_protocol), [&made](World& world) {
      made = std::make_shared<signin::ConsoleServer>(world.server(), services::console_views(*world.update_server()));
      return made;
    });
    return options;
  }

  // Must stay declared before `w`: the world's handler writes into it, so it has to be constructed
  // earlier and destroyed later than the world.
  std::shared_ptr<signin::ConsoleServer> console;
  World w;
  proto::EndpointId website = crypto::SecretKey::generate().public_key();
  WorldDevice alice, carol, nas;
  WishEnv env;
};

// Matches a whole line exactly, so a changed word or full stop in the description makes the
// expectation fail.
bool holds_line(const WishItem& item, std::string_view line) {
  return std::find(item.lines.begin(), item.lines.end(), line) != item.lines.end();
}

// Walks the whole road in order: Alice opens the console, the website enters with the link and
// asks, Alice's app fetches the wish and describes it, says yes, carries it out and reports, and
// the website reads the result. At the end the signed rules and the ticket are checked against
// each other.
TEST(WishRoad, AskedOnTheWebsiteDescribedMadeAndAnswered) {
  run([](auto ex) -> Task<void> {
    Office o(ex);
    co_await o.join();
    co_await o.sign_rules();
    auto opening = mesh::open_website_console(o.alice.client, "https://console.example.com");
    auto opened = co_await std::move(opening);
    if (!opened) ADD_FAILURE() << opened.error().text();
    CO_ASSERT_TRUE(opened);
    proto::Secret link;
    // The link's secret is the hex text after "/#" in the address; adding 2 skips those two
    // characters.
    must(crypto::from_hex_into(opened->address.substr(opened->address.find("/#") + 2), link.bytes));
    const proto::ConsoleRequest enter = rq::Enter{link, "203.0.113.7"};
    auto entered = co_await o.website_asks(enter);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Entered>(entered));
    // From here on the website proves itself with the session secret from `Entered`, no longer
    // with the secret of the link.
    const proto::Secret session = std::get<ca::Entered>(entered).secret;
    // Two changes of different kinds that both belong to the signed rules, so `check_wish` lets
    // them stand together. The 3600 comes back below as "for 1 hour".
    const std::vector<proto::WishChange> changes{wc::AddRule{"role:member", "nas", "", "8080"},
                                                 wc::CreateKey{true, proto::Role::Member, false, 3600}};
    const proto::ConsoleRequest ask = rq::Wish{session, changes};
    auto asked = co_await o.website_asks(ask);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Asked>(asked));

    auto waiting = co_await mesh::next_console_wish(o.alice.client);
    // Two checks, since the call may fail and may also succeed with no wish waiting. Both must
    // hold before the double dereference.
    CO_ASSERT_TRUE(waiting && *waiting);
    const proto::AskedWish wish = **waiting;
    EXPECT_EQ(wish.changes, changes);
    mesh::ReleaseCache releases;
    auto describing = describe_wish(o.env, releases, o.website, wish);
    const WishView view = co_await std::move(describing);
    EXPECT_EQ(view.error, std::nullopt);
    // Two changes give three items: one for each change, then one for their joint effect.
    // `same_view` has to cope with that extra item, which has no change at its index.
    CO_ASSERT_TRUE(view.items.size() == 3u);
    EXPECT_EQ(view.items[0].title, "New rule: members may reach ports 8080 on nas");
    EXPECT_EQ(view.items[1].title, "A join key for a machine. It works once, for 1 hour, and is shown here in the app");
    EXPECT_EQ(view.items[2].title, "All of these changes together");
    EXPECT_TRUE(holds_line(view.items[2],
                           "carol-laptop of carol@example.com may reach ports 8080 instead of no ports on nas."));
    // A rule for members is ordinary here; the next test shows that making someone an admin does
    // stand out.
    EXPECT_FALSE(view.stands_out);

    // The wish gets two answers under the same id: `Yes` before the work starts and `Done` with
    // the resulting text after it.
    proto::ConsoleRequest yes = rq::Answer{wish.id, proto::wish_outcome::Yes{}};
    auto saying_yes = mesh::ask_console(o.alice.client, yes);
    CO_ASSERT_TRUE(co_await std::move(saying_yes));
    auto answer = co_await answer_wish(o.env, wish, view);
    if (!answer) ADD_FAILURE() << answer.error().text();
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(answer->warning, std::nullopt);
    // The number of the new rule sits between the two parts compared here and is left open. The
    // sentences of the two changes are joined by a single space, hence the space before "works".
    EXPECT_TRUE(answer->text.starts_with("Rule ")) << answer->text;
    EXPECT_TRUE(answer->text.ends_with(" works now. A join key was made. It is shown in the app.")) << answer->text;
    // Only the join key yields a ticket; the new rule adds a sentence to the text and nothing
    // here.
    CO_ASSERT_TRUE(answer->tickets.size() == 1u);
    const WishTicket& ticket = answer->tickets[0];
    EXPECT_EQ(ticket.hint, "Run this on the machine, after installing Quorvel.");
    CO_ASSERT_TRUE(ticket.line.starts_with("quorveld join qvj"));
    proto::ConsoleRequest done = rq::Answer{wish.id, proto::wish_outcome::Done{answer->text}};
    auto telling = mesh::ask_console(o.alice.client, done);
    CO_ASSERT_TRUE(co_await std::move(telling));

    const proto::ConsoleRequest how = rq::WishState{session, wish.id};
    auto state = co_await o.website_asks(how);
    CO_ASSERT_TRUE(std::holds_alternative<ca::Ended>(state));
    const auto* made = std::get_if<proto::wish_progress::Done>(&std::get<ca::Ended>(state).progress);
    CO_ASSERT_TRUE(made);
    // The website sees the very text that `answer_wish` returned, passed on through `Done`.
    EXPECT_EQ(made->text, answer->text);

    // One new version holds both changes, and the ticket opens its invitation.
    EXPECT_EQ(o.newest_stored(), 2u);
    auto kept = o.kept();
    CO_ASSERT_TRUE(kept && kept->newest_number() == 2u);
    const auto& ports = kept->document.ports;
    EXPECT_TRUE(std::any_of(ports.begin(), ports.end(), [](const proto::PortRule& r) {
      return proto::format_ports(r.spec.ports) == "8080";
    }));
    CO_ASSERT_TRUE(kept->document.invites.size() == 1u);
    auto decoded = mesh::decode_join_ticket(ticket.line.substr(std::string_view("quorveld join ").size()));
    CO_ASSERT_TRUE(decoded && decoded->trust);
    // The rules hold just the public key of the invitation, while the ticket carries the secret.
    // Deriving the public key from that secret shows that the two belong together.
    EXPECT_EQ(kept->document.invites[0].key, crypto::SecretKey::from_seed(decoded->trust->secret).public_key());
    // The ticket is made after the edit, so it names version 2, the one that contains its
    // invitation.
    EXPECT_EQ(decoded->trust->number, 2u);
    co_await o.stop();
  });
}

// Covers three refusals in turn: a view that already carried an error, rules that are not signed
// yet, and rules that moved between the question and the yes.
TEST(WishRoad, ANetworkChangedAfterAskingChangesNothing) {
  run([](auto ex) -> Task<void> {
    Office o(ex);
    co_await o.join();
    // A view with an error was never a question to the admin. `answer_wish` stops on it before it
    // reads the wish or the network, so an empty wish is enough here.
    WishView refused;
    refused.error = "A wish has 1 to 20 changes, and this one has 0.";
    const proto::AskedWish nothing;
    auto not_asked = co_await answer_wish(o.env, nothing, refused);
    CO_ASSERT_FALSE(not_asked);
    EXPECT_EQ(not_asked.error().text(), "this was not asked");

    const proto::AskedWish unsigned_wish{7, {wc::RemoveRule{1}}, 0};
    auto before_signing = co_await prepare_wish(o.env, unsigned_wish);
    if (!before_signing) ADD_FAILURE() << before_signing.error().text();
    // Unsigned rules are a refusal to show, not a failed call: the result holds a view, and the
    // text is in its `error`. That check comes before a draft is begun, so it does not matter
    // whether rule 1 exists.
    CO_ASSERT_TRUE(before_signing);
    EXPECT_EQ(before_signing->error, std::string(needs_signed_rules_text));

    co_await o.sign_rules();
    const proto::AskedWish wish{8, {wc::SetRole{"carol@example.com", proto::Role::Admin}}, 0};
    auto shown = co_await prepare_wish(o.env, wish);
    CO_ASSERT_TRUE(shown);
    EXPECT_EQ(shown->error, std::nullopt);
    CO_ASSERT_TRUE(!shown->items.empty());
    EXPECT_EQ(shown->items[0].title, "Carol (carol@example.com) becomes an admin, with all their devices");
    EXPECT_TRUE(shown->stands_out);

    // Another admin action makes Carol an admin before the yes: the item
    // would now say that nothing changes.
    auto promoting = mesh::set_person_role(o.alice.client, o.env.network, "carol@example.com", "Carol",
                                           proto::Role::Admin);
    auto promoted = co_await std::move(promoting);
    CO_ASSERT_TRUE(promoted);
    // Signing made version 1 and the promotion version 2. The same number after the refused answer
    // proves that the wish added none.
    EXPECT_EQ(o.newest_stored(), 2u);
    auto answer = co_await answer_wish(o.env, wish, *shown);
    CO_ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), std::string(network_changed_text));
    EXPECT_EQ(o.newest_stored(), 2u) << "nothing was proposed";
    co_await o.stop();
  });
}

// The channel takes the road outside the signed rules, so the version stays at 1 while the setting
// itself changes.
TEST(WishRoad, TheUpdateChannelGoesThroughTheSettingsRequest) {
  run([](auto ex) -> Task<void> {
    Office o(ex);
    co_await o.join();
    co_await o.sign_rules();
    const proto::AskedWish wish{9, {wc::UpdateChannel{proto::UpdateChannel::Stable}}, 0};
    auto shown = co_await prepare_wish(o.env, wish);
    CO_ASSERT_TRUE(shown && !shown->error);
    auto answer = co_await answer_wish(o.env, wish, *shown);
    if (!answer) ADD_FAILURE() << answer.error().text();
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(answer->warning, std::nullopt);
    EXPECT_EQ(answer->text,
              "Devices of the network install builds from the stable channel: builds promoted after testing.");
    EXPECT_EQ(o.newest_stored(), 1u) << "the channel is no change of the signed rules";
    // An empty change alters nothing and returns the current settings, which is how the new
    // channel is read back.
    auto reading = mesh::change_settings(o.alice.client, o.env.network, {});
    auto settings = co_await std::move(reading);
    CO_ASSERT_TRUE(settings);
    EXPECT_EQ(settings->update_channel, proto::UpdateChannel::Stable);
    co_await o.stop();
  });
}

}  // namespace
}  // namespace quorvel::web
