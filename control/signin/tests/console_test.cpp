// Website console sessions and wishes through the console service, on a
// real store and a clock the test moves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/signin/console_server.hpp"
#include "control/signin/consoles.hpp"
#include "control/signin/wishes.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/server_settings.hpp"
#include "control/world/world.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"
#include "crypto/tests/failing_random.hpp"
#include "proto/diag.hpp"

namespace quorvel::signin {
namespace {

namespace rq = proto::console_request;
namespace ca = proto::console_answer;

proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

// A network with an admin device, ann-pc, a member device, bob-pc, and a website whose key the
// settings name. The peer id given to ask decides who is asking, so one test plays the admin's
// app, the member and the website in turn.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::store_open(dir_ / "control.db");
    ASSERT_TRUE(store);
    server_ = std::make_unique<server::ControlServer>(server::new_control_server(std::move(*store), clock_));
    auto s = server_->lock_store();
    network_ =
        *store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, clock_.now_ms());
    ASSERT_TRUE(
        store::store_add_user(s, network_, "ann@example.com", proto::Role::Admin, std::nullopt, clock_.now_ms()));
    ASSERT_TRUE(
        store::store_add_user(s, network_, "bob@example.com", proto::Role::Member, std::nullopt, clock_.now_ms()));
    ASSERT_TRUE(store::store_enrol_for_person(s, network_, "ann@example.com", admin_,
                                              {"ann-pc", "linux", "x86_64", "1"}, {}, clock_.now_ms()));
    ASSERT_TRUE(store::store_enrol_for_person(s, network_, "bob@example.com", member_,
                                              {"bob-pc", "linux", "x86_64", "1"}, {}, clock_.now_ms()));
    ASSERT_TRUE(store::store_set_website(
        s, store::Website{"https://console.example.com", crypto::format_endpoint_id(website_)}));
    // With ConsoleViews{} a Network view that passes the session check answers "Internal: this
    // view is not available", so that text means a live session and "Closed" an ended one.
    service_ = std::make_unique<ConsoleServer>(*server_, ConsoleViews{});
  }

  // Runs one request to its end on the test's runtime. A refusal is wrapped as ca::Refused, so
  // text turns both outcomes into one string: the error code's name and message, or the bare name
  // of the answer type, such as "Done".
  proto::ConsoleAnswer ask(proto::ConsoleRequest request, const proto::EndpointId& peer) {
    auto answered = rt_.block_on(service_->serve(std::move(request), peer));
    return answered ? std::move(*answered) : proto::ConsoleAnswer{ca::Refused{std::move(answered).error()}};
  }
  std::string text(const proto::ConsoleAnswer& a) {
    if (auto* r = std::get_if<ca::Refused>(&a))
      return std::string(proto::enum_name(r->error.code)) + ": " + r->error.message;
    return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::qv_name); }, a);
  }
  // Opens a link as the admin device: the service gets only the hash, and the secret returned here
  // is what the website later presents through enter. Another n gives another link, so a test
  // takes a new number for each.
  proto::Secret link(std::uint8_t n) {
    proto::Secret link_secret;
    link_secret.bytes.fill(n);
    proto::Secret hash;
    hash.bytes = console_secret_hash(link_secret.bytes);
    EXPECT_EQ(text(ask(rq::Open{hash}, admin_)), "Done");
    return link_secret;
  }
  // Trades a link secret for the session secret that later website requests carry. On failure it
  // records the error and returns a default Secret, and the test goes on.
  proto::Secret enter(const proto::Secret& link_secret, std::string from = "203.0.113.7") {
    auto a = ask(rq::Enter{link_secret, std::move(from)}, website_);
    auto* entered = std::get_if<ca::Entered>(&a);
    EXPECT_TRUE(entered) << text(a);
    return entered ? entered->secret : proto::Secret{};
  }
  std::vector<std::string> audit() {
    auto s = server_->lock_store();
    store::AuditQuery q;
    q.source = "control";
    q.oldest_first = true;
    std::vector<std::string> out;
    auto entries = store::store_query_audit(s, network_, q);
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& e : *entries) out.push_back(proto::diag_text(e));
    return out;
  }
  bool audit_has(std::string_view words) {
    const auto lines = audit();
    for (const auto& line : lines)
      if (line.find(words) != std::string::npos) return true;
    ADD_FAILURE() << "no audit record says: " << words << "; records: " << (lines.empty() ? "none" : lines.back());
    return false;
  }
  // The first version of the network's signed rules, signed by ann-pc.
  void sign_rules() {
    {
      // The nas machine is enrolled before the first version is made. Tests that name nas or
      // machine_ in a wish need this call first.
      auto s = server_->lock_store();
      ASSERT_TRUE(store::store_enrol_device(s, network_, machine_, {"nas", "linux", "x86_64", "1"},
                                            proto::DeviceKind::Agent, proto::Role::Member, std::nullopt, {},
                                            clock_.now_ms()));
    }
    const auto version = quorvel::testing::stored_first_version(*server_, network_, admin_, admin_key_);
    auto signed_on = signed_rules::handle_trust_request(*server_, admin_, quorvel::testing::propose_request(version));
    ASSERT_TRUE(signed_on) << signed_on.error().message;
  }
  std::vector<proto::WishChange> one_change() { return {proto::wish_change::RemoveRule{7}}; }

  // Members are destroyed from the bottom up: the service goes before the server it was built on,
  // the server before the runtime and the clock, and the directory with the database last.
  quorvel::testing::TempDir dir_;
  // At the wall clock's time, which the signed rules are made with.
  TestClock clock_{real_clock().now_ms()};
  Runtime rt_{RuntimeOptions{1, 2}};
  std::unique_ptr<server::ControlServer> server_;
  std::unique_ptr<ConsoleServer> service_;
  std::string network_;
  // Declared before admin_, whose initialiser takes its public key; sign_rules signs with it as
  // that device.
  crypto::SecretKey admin_key_ = crypto::SecretKey::generate();
  proto::EndpointId admin_ = admin_key_.public_key(), member_ = id_of(2), machine_ = id_of(3),
                    website_ = crypto::SecretKey::generate().public_key();
};

TEST_F(ConsoleTest, LinksOpenOneSessionAndAreUsedUp) {
  EXPECT_EQ(text(ask(rq::Status{}, member_)), "Forbidden: only admin devices can do this");
  const proto::Secret first = link(1);
  // The three refused attempts here leave the link unused, since enter still opens it after them.
  EXPECT_EQ(text(ask(rq::Enter{first, "203.0.113.7"}, admin_)),
            "Forbidden: only the website of this control plane can ask this");
  EXPECT_EQ(text(ask(rq::Enter{first, "203.0.113.7:443"}, website_)), "Invalid: that is not an internet address");
  EXPECT_EQ(text(ask(rq::Enter{first, "[2001:db8::1]"}, website_)), "Invalid: that is not an internet address");
  const proto::Secret session = enter(first, "2001:0db8:0000::1");
  auto state = ask(rq::Status{}, admin_);
  ASSERT_TRUE(std::get<ca::State>(state).open);
  // The address is kept in its short form: "2001:0db8:0000::1" went in.
  EXPECT_EQ(std::get<ca::State>(state).open->from, "2001:db8::1");
  EXPECT_EQ(std::get<ca::State>(state).site, "https://console.example.com");
  EXPECT_TRUE(audit_has("opened the console on the website from 2001:db8::1"));

  // A second use of the link is refused and written to the audit, but the console opened with it
  // lives on, as the later "it was opened again" shows.
  EXPECT_EQ(text(ask(rq::Enter{first, "203.0.113.7"}, website_)), "Closed");
  EXPECT_TRUE(audit_has("ann-pc's link to the console was tried again from 203.0.113.7"));
  EXPECT_EQ(text(ask(rq::Enter{first, "203.0.113.7"}, website_)), "Closed");

  // A link is good for 119 whole seconds; at 120 it is used up unopened.
  const proto::Secret late = link(2);
  clock_.advance(std::chrono::seconds(120));
  EXPECT_EQ(text(ask(rq::Enter{late, "203.0.113.7"}, website_)), "Closed");
  const proto::Secret second = link(3);
  clock_.advance(std::chrono::seconds(119));
  // The first console is 120 + 119 = 239 seconds old here, far below the 1800 idle seconds that
  // end one in SessionLimitsAndAdminChecks, so it ends by replacement and not by time.
  const proto::Secret replaced = enter(second);
  EXPECT_TRUE(audit_has("ann-pc's console on the website ended: it was opened again"));
  EXPECT_EQ(text(ask(rq::View{session, true, proto::console_view::Network{}}, website_)), "Closed");

  // The website ends it; every later request with the secret is Closed.
  EXPECT_EQ(text(ask(rq::Leave{replaced}, website_)), "Done");
  EXPECT_EQ(text(ask(rq::WishState{replaced, 1}, website_)), "Closed");
  // Closing needs no admin role and no open console, unlike Status at the top, which refuses the
  // same device.
  EXPECT_EQ(text(ask(rq::Close{}, member_)), "Done");
}

TEST_F(ConsoleTest, WithoutRandomBytesNoConsoleOpensAndTheServerGoesOn) {
  const proto::Secret first = link(1);
  {
    crypto::testing::FailingRandom broken;
    EXPECT_EQ(text(ask(rq::Enter{first, "203.0.113.7"}, website_)), "Internal: no console could be opened");
  }
  // A failed opening must leave no record that claims it happened.
  for (const auto& line : audit()) EXPECT_EQ(line.find("opened the console"), std::string::npos) << line;
  // The next link opens a console as usual.
  enter(link(2));
  EXPECT_TRUE(audit_has("opened the console on the website from 203.0.113.7"));
}

TEST_F(ConsoleTest, SessionLimitsAndAdminChecks) {
  const proto::Secret s1 = enter(link(1));
  // Quiet views do not count as use.
  clock_.advance(std::chrono::seconds(1799));
  // At 1799 seconds the session is still alive, and this quiet view does not restart the count:
  // one second more makes 1800 since the opening, and the session is over. Had the view counted as
  // use, only 1 second would have passed.
  EXPECT_EQ(text(ask(rq::View{s1, true, proto::console_view::Network{}}, website_)),
            "Internal: this view is not available");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(text(ask(rq::View{s1, false, proto::console_view::Network{}}, website_)), "Closed");

  const proto::Secret s2 = enter(link(2));
  {
    auto s = server_->lock_store();
    // Written straight to the database, past the store's functions, so it takes a check at the
    // next request to notice that ann-pc is no admin. The block gives the lock back before that
    // request.
    ASSERT_TRUE(s.db().execute("UPDATE devices SET role = 'member' WHERE name = 'ann-pc'"));
  }
  EXPECT_EQ(text(ask(rq::View{s2, false, proto::console_view::Network{}}, website_)), "Closed");
  EXPECT_TRUE(audit_has("ann-pc's console on the website ended: the device is not an admin's any more"));
}

TEST_F(ConsoleTest, WishesWaitForTheAppAndThreeNoesEndTheConsole) {
  const proto::Secret secret = enter(link(1));
  EXPECT_EQ(text(ask(rq::Wish{secret, one_change()}, website_)),
            "Forbidden: Changes from the website need signed rules, so that nothing changes without a yes in an "
            "admin's app. Turn them on in the Quorvel app under Network, Who decides.");
  sign_rules();
  EXPECT_EQ(text(ask(rq::Wish{secret, {}}, website_)), "Invalid: a wish has from 1 to 20 changes");
  EXPECT_EQ(text(ask(rq::Wish{secret, {proto::wish_change::RemoveRule{1},
                                       proto::wish_change::SetRole{"bob@example.com", proto::Role::Admin}}},
                     website_)),
            "Invalid: a new admin, a shell or commands on all machines, and removing an admin are asked alone, not "
            "with other changes");

  auto wish_of = [&](const proto::ConsoleAnswer& a) { return std::get<ca::Asked>(a).wish; };
  std::uint64_t w1 = wish_of(ask(rq::Wish{secret, one_change()}, website_));
  EXPECT_TRUE(audit_has(fmt::format("asked in the console on the website, wish {}: remove rule 7", w1)));
  EXPECT_EQ(text(ask(rq::Wish{secret, one_change()}, website_)),
            "Busy: wait for the answer to the wish before this one");
  auto waits = std::get<ca::Waits>(ask(rq::Waiting{}, admin_));
  ASSERT_TRUE(waits.wish);
  EXPECT_EQ(waits.wish->id, w1);
  // The app must say yes before it can report a result, and after the yes it cannot change to no.
  EXPECT_EQ(text(ask(rq::Answer{w1, proto::wish_outcome::Done{"x"}}, admin_)),
            "Invalid: only a wish that got a yes can be made");
  EXPECT_EQ(text(ask(rq::Answer{w1, proto::wish_outcome::Yes{}}, admin_)), "Done");
  EXPECT_EQ(text(ask(rq::Answer{w1, proto::wish_outcome::No{}}, admin_)), "Invalid: that wish was answered already");
  // Making holds new wishes off for 300 seconds.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(text(ask(rq::Wish{secret, one_change()}, website_)),
            "Busy: wait for the answer to the wish before this one");
  // 500 characters come back as 400, and the newline at index 10, well inside the kept part, as a
  // blank.
  std::string long_text(500, 'a');
  long_text[10] = '\n';
  // The report ends the making early: at 299 seconds a new wish was still Busy, yet the next one
  // is accepted without moving the clock.
  EXPECT_EQ(text(ask(rq::Answer{w1, proto::wish_outcome::Done{long_text}}, admin_)), "Done");
  auto ended = std::get<ca::Ended>(ask(rq::WishState{secret, w1}, website_));
  const auto& made = std::get<proto::wish_progress::Done>(ended.progress);
  EXPECT_EQ(made.text.size(), 400u);
  EXPECT_EQ(made.text[10], ' ');

  // A wish nobody fetches runs out 330 seconds after it was asked.
  std::uint64_t w2 = wish_of(ask(rq::Wish{secret, one_change()}, website_));
  clock_.advance(std::chrono::seconds(330));
  // The limit itself already counts as over: at exactly 330 seconds the state is NoAnswer, and a
  // yes from the app comes too late.
  EXPECT_TRUE(std::holds_alternative<proto::wish_progress::NoAnswer>(
      std::get<ca::Ended>(ask(rq::WishState{secret, w2}, website_)).progress));
  EXPECT_EQ(text(ask(rq::Answer{w2, proto::wish_outcome::Yes{}}, admin_)),
            "Invalid: nobody answered that wish in time, and it is over");

  // After a no the next wish is accepted at once, so the first two noes leave the console open.
  // The third is still answered Done to the app, but it ends the session.
  for (int i = 0; i < 3; ++i) {
    std::uint64_t w = wish_of(ask(rq::Wish{secret, one_change()}, website_));
    EXPECT_EQ(text(ask(rq::Answer{w, proto::wish_outcome::No{}}, admin_)), "Done");
  }
  EXPECT_EQ(text(ask(rq::WishState{secret, w1}, website_)), "Closed");
  EXPECT_TRUE(audit_has("ann-pc's console on the website ended: the app said no 3 times in a row"));
  EXPECT_TRUE(audit_has("said yes to wish"));
}

TEST_F(ConsoleTest, WishedChangesAreCheckedOneByOneAndRecordedInWords) {
  const proto::Secret secret = enter(link(1));
  sign_rules();
  namespace wc = proto::wish_change;
  const std::string hint = "(on the Access page of an admin's app: from nas to the machine, with the port)";
  std::vector<std::string> many_tags;
  for (int i = 0; i < 41; ++i) many_tags.push_back("t" + std::to_string(i));
  // Each row is a whole wish and the one answer it must get. In the first row RemoveRule comes
  // first and the bad name second, so a check that stopped after the first change would let it
  // through.
  const struct {
    std::vector<proto::WishChange> changes;
    std::string answer;
  } refused[] = {
      {{wc::RemoveRule{1}, wc::SetRole{"a b@example.com", proto::Role::Member}},
       "Invalid: \"a b@example.com\" is not a name or a number"},
      {{wc::Names{proto::NamesKind::Search, true, std::string(254, 'a'), ""}},
       "Invalid: \"" + std::string(254, 'a') + "\" is not a name or a number"},
      {{wc::Tags{member_, many_tags, {}}}, "Invalid: too many names at once"},
      {{wc::Update{std::vector<proto::EndpointId>(254, machine_)}}, "Invalid: too many machines at once"},
      {{wc::AddRule{"nas", "*", "", "22"}},
       "Invalid: nas is a machine, and rules for ports are for client devices: add a rule between machines instead " +
           hint},
      {{wc::AddRule{"nas", "*", "exec", ""}},
       "Invalid: machines get ports only: nas is a machine; a rule between machines lets it reach ports " + hint},
  };
  // A refused wish must not stay open, or the next row would get Busy instead of its own text.
  for (const auto& r : refused) EXPECT_EQ(text(ask(rq::Wish{secret, r.changes}, website_)), r.answer);
  // The machine check trims the name it compares (the name check before it
  // refuses blanks in a wish).
  mesh::rules::Document rules;
  // A hand-made document with nas as its one device, to call the check directly, since a name with
  // blanks would not get this far through a wish.
  rules.devices.resize(1);
  rules.devices[0].name = "nas";
  rules.devices[0].place = proto::Place::Machine;
  EXPECT_EQ(check_rule_from_machine(rules, wc::AddRule{" nas ", "*", "exec", ""}),
            "machines get ports only: nas is a machine; a rule between machines lets it reach ports " + hint);
  EXPECT_EQ(check_rule_from_machine(rules, wc::AddRule{"desk", "*", "exec", ""}), std::nullopt);

  // A wish that passes is recorded with its changes in words, devices by name.
  const std::vector<proto::WishChange> asked{wc::Tags{machine_, {"lab"}, {"old"}},
                                             wc::AddRule{"bob-pc", "nas", "exec", ""}};
  // bob-pc is a person's device, so it may be the source of an exec rule, where nas was refused
  // above.
  auto answer = ask(rq::Wish{secret, asked}, website_);
  ASSERT_TRUE(std::holds_alternative<ca::Asked>(answer)) << text(answer);
  // machine_ went in as an id and comes out as nas; added tags carry +, removed ones -, and the
  // changes are joined by semicolons in the order asked.
  EXPECT_TRUE(audit_has(fmt::format("asked in the console on the website, wish {}: tags of nas: +lab -old; add rule "
                                    "bob-pc -> nas exec",
                                    std::get<ca::Asked>(answer).wish)));
}

}  // namespace
}  // namespace quorvel::signin
