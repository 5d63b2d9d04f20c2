// HTTPS of a network against a real control server: turning it on through
// the signed rules, a machine's ask signed by an admin's authority, the key
// file, fronts, and the page.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/command.hpp"
#include "base/private_file.hpp"
#include "base/tests/programs.hpp"
#include "mesh/https/actions.hpp"
#include "mesh/https/ask_review.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/page.hpp"
#include "mesh/https/tests/https_devices.hpp"
#include "mesh/https/tests/network_fixture.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::mesh::https {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace act = https_action;

std::string text_of(const Result<std::string>& r) { return r ? *r : r.error().text(); }

// The action is moved into a local of the coroutine, so it lives until set_https has finished.
// Success and refusal both come back as text, which lets a test compare either in the same way.
Task<std::string> act_on(const TestDevice& d, HttpsAction action) {
  const HttpsAction chosen = std::move(action);
  auto done = co_await set_https(chosen, d.context);
  co_return text_of(done);
}

// The machine leaves a signed ask for its certificates.
Task<Result<proto::HttpsAnswer>> ask_for(const TestDevice& machine, const rules::Bytes32& network,
                                         std::vector<std::string> names) {
  // Two keys are involved: the ask is signed with the endpoint's secret key, which belongs to the
  // machine's id, while the certificate is wanted for the separate key from machine_public_key().
  proto::Ask ask{network, machine.id(), {proto::Want{std::move(names), machine_public_key()}}, rules::unix_now_ms()};
  proto::HttpsRequest request = proto::https_request::Ask{sign_ask(ask, machine.endpoint->secret_key())};
  co_return co_await ask_https(machine.client(), std::move(request));
}

void write_der(const fs::path& path, const ByteString& der) {
  auto wrote = write_private_file(path, der);
  if (!wrote) throw std::runtime_error(wrote.error().text());
}

// `openssl verify` of a machine's certificate against an authority, both DER.
int openssl_verify(const fs::path& dir, const ByteString& authority, const ByteString& cert) {
  // Both certificates are converted to PEM first. The result is the exit status of verify, so 0
  // means verified, and -1 means that a conversion failed or openssl did not run. The purpose
  // sslserver also makes openssl check that the certificate may be used by a server. The files
  // have fixed names, so a second call in the same folder overwrites them.
  quorvel::testing::require_program("openssl", "openssl");
  write_der(dir / "ca.der", authority);
  write_der(dir / "leaf.der", cert);
  for (const char* name : {"ca", "leaf"}) {
    const std::string from = (dir / (std::string(name) + ".der")).string();
    const std::string to = (dir / (std::string(name) + ".pem")).string();
    auto out = run_command_unchecked(Command{"openssl", {"x509", "-inform", "DER", "-in", from, "-out", to}});
    if (!out || out->status != 0) return -1;
  }
  auto out = run_command_unchecked(Command{"openssl", {"verify", "-CAfile", (dir / "ca.pem").string(), "-purpose",
                                                       "sslserver", (dir / "leaf.pem").string()}});
  return out ? out->status : -1;
}

// One action and its text; the action is named first (g++ 12 destroys
// temporaries of an expression with co_await twice).
#define EXPECT_ACTION(device, action, expected)         \
  do {                                                  \
    const HttpsAction chosen_ = action;                 \
    const std::string got_ = co_await act_on(device, chosen_); \
    EXPECT_EQ(got_, expected);                          \
  } while (0)

bool private_file(const fs::path& path) {
  struct stat st {};
  // The mask drops the file type and keeps the nine permission bits, which must be exactly 0600: a
  // file with 0640 fails, and so does a missing one.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

// One long run in which each step builds on the one before. The number of the newest stored
// version shows which steps change the rules: 1 after signing, 2 when HTTPS goes on, 3 when the
// first authority is recorded, 4 after starting over.
TEST(Https, TurnedOnThroughTheRulesAMachineGetsACertificateOfTheAdminsAuthority) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    office_people(s);
    TestDevice alice = co_await join_app(s, "alice@example.com", "alice-laptop");
    TestDevice carol = co_await join_app(s, "carol@example.com", "carol-laptop");
    TestDevice nas = co_await join_machine(s, "nas");
    TestDevice web = co_await join_machine(s, "web");

    // Tried before sign_rules on purpose, because the switch lives in the signed rules and cannot
    // be set without them.
    EXPECT_ACTION(alice, act::SetOn{true}, std::string(needs_signed_rules));
    co_await sign_rules(s, alice);
    EXPECT_ACTION(alice, act::StartOver{}, "HTTPS is off in this network");

    EXPECT_ACTION(alice, act::SetOn{true}, "HTTPS is on: machines get certificates within minutes");
    EXPECT_EQ(s.newest_stored(), 2u);
    CO_ASSERT_TRUE(alice.rules_held()->document.https.on && alice.rules_held()->document.https.known);
    // Turning on what is already on gives the same text but writes no new version, so the number
    // stays at 2.
    EXPECT_ACTION(alice, act::SetOn{true}, "HTTPS is on: machines get certificates within minutes");
    EXPECT_EQ(s.newest_stored(), 2u);

    // Nothing waits: no authority is made.
    const fs::path key_file = alice.context.state_dir / authority_key_file;
    // concat appends to the file name itself; operator/ would name an entry inside a folder
    // instead.
    const fs::path new_file = fs::path(key_file).concat(".new");
    auto idle = co_await ensure_https_authority(alice.client(), s.net, alice.context.state_dir);
    CO_ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, HttpsSigning{});
    EXPECT_FALSE(fs::exists(key_file));

    // Machines ask for the network that their rules name.
    const rules::Bytes32 rules_network = alice.rules_held()->document.id;
    const std::vector<std::string> nas_names{"nas.office.quorvel"};
    auto asked = co_await ask_for(nas, rules_network, nas_names);
    CO_ASSERT_TRUE(asked);
    // Web asks for a name of nas. Leaving the ask is accepted, and it is the admin's pass that
    // refuses it.
    auto stray = co_await ask_for(web, rules_network, nas_names);
    CO_ASSERT_TRUE(stray);

    auto pass = co_await ensure_https_authority(alice.client(), s.net, alice.context.state_dir);
    if (!pass) ADD_FAILURE() << pass.error().text();
    CO_ASSERT_TRUE(pass);
    // One bad ask does not stop the pass: nas gets its certificate and web is reported with the
    // reason.
    EXPECT_EQ(pass->signed_names,
              (std::vector<std::pair<std::string, std::vector<std::string>>>{{"nas", {"nas.office.quorvel"}}}));
    EXPECT_EQ(pass->problems, (std::vector<std::pair<std::string, std::string>>{
                                  {"web", "nas.office.quorvel is not a name of this machine"}}));
    EXPECT_EQ(s.newest_stored(), 3u);
    EXPECT_TRUE(private_file(key_file));
    EXPECT_FALSE(fs::exists(new_file));

    // The certificate the machine fetches verifies against the authority
    // that the signed rules record for Alice's device.
    const auto held = alice.rules_held();
    CO_ASSERT_TRUE(held && held->document.https.authorities.size() == 1);
    // A copy, because it is compared again after starting over, when the rules hold another
    // certificate.
    const ByteString authority = held->document.https.authorities[0].cert;
    EXPECT_EQ(held->document.https.authorities[0].by, alice.id());
    proto::HttpsRequest mine = proto::https_request::Mine{};
    auto fetched = co_await ask_https(nas.client(), std::move(mine));
    CO_ASSERT_TRUE(fetched);
    // Points into fetched, which therefore has to stay alive until the page checks below have read
    // the certificate.
    const auto* certs = std::get_if<proto::https_answer::Mine>(&*fetched);
    CO_ASSERT_TRUE(certs && certs->certs.size() == 1);
    EXPECT_EQ(openssl_verify(nas.state(), authority, certs->certs[0]), 0);
    auto key_text = read_text_file(key_file);
    CO_ASSERT_TRUE(key_text);
    // Ties the file to the rules: the key kept on disk is the one in the recorded certificate.
    EXPECT_EQ(must_bytes(read_key_pem(*key_text)), certificate_names(authority)->key);

    // The page of an admin's app.
    auto page = co_await load_https_page(alice.context);
    if (!page) ADD_FAILURE() << page.error().text();
    CO_ASSERT_TRUE(page);
    EXPECT_TRUE(page->https_on);
    CO_ASSERT_EQ(page->authorities.size(), 1u);
    EXPECT_EQ(page->authorities[0].first, "alice-laptop");
    EXPECT_EQ(page->authorities[0].second, certificate_names(authority)->not_after_ms);
    // No trust_here callback has been set in this context so far, so the page cannot learn whether
    // the computer trusts the authorities.
    EXPECT_TRUE(page->service_unreachable);
    CO_ASSERT_EQ(page->machines.size(), 2u);
    // The first ten characters of the UTC form are the date, which is the part that the page
    // shows.
    const std::string until = proto::format_utc_ms(certificate_names(certs->certs[0])->not_after_ms).substr(0, 10);
    EXPECT_EQ(page->machines[0], (std::pair<std::string, std::string>{"nas", "nas.office.quorvel until " + until}));
    // Web asked for the name of nas, yet the line shows web's own name: the page takes the names
    // from the rules and not from the ask.
    EXPECT_EQ(page->machines[1], (std::pair<std::string, std::string>{
                                     "web", "asked for web.office.quorvel; the next admin's app signs it"}));
    EXPECT_EQ(page->serving.size(), 2u);
    // A member's app sees the authorities, not the machines.
    auto carols = co_await load_https_page(carol.context);
    CO_ASSERT_TRUE(carols);
    EXPECT_EQ(carols->authorities.size(), 1u);
    EXPECT_TRUE(carols->machines.empty() && carols->serving.empty());

    // Nothing new to sign: the authority is kept as it is.
    auto again = co_await ensure_https_authority(alice.client(), s.net, alice.context.state_dir);
    // Web's refused ask is still there, and nas already has what it asked for, so the pass signs
    // nothing and the version stays at 3.
    CO_ASSERT_TRUE(again);
    EXPECT_TRUE(again->signed_names.empty());
    // With false as the last argument the call returns the authority that is already recorded; the
    // same certificate and an unchanged version number show that none was made.
    auto kept = co_await make_https_authority(alice.client(), s.net, alice.context.state_dir, false);
    CO_ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->cert, authority);
    EXPECT_EQ(s.newest_stored(), 3u);

    // Starting over: a new key and certificate, recorded before the key is kept.
    EXPECT_ACTION(alice, act::StartOver{},
                  "This device has a new authority; machines get new certificates within minutes");
    EXPECT_EQ(s.newest_stored(), 4u);
    // Copied out at once, since the pointer from rules_held() is a temporary that ends with this
    // statement.
    const ByteString renewed = alice.rules_held()->document.https.authorities.at(0).cert;
    EXPECT_NE(renewed, authority);
    EXPECT_EQ(must_bytes(read_key_pem(must(read_text_file(key_file)))), certificate_names(renewed)->key);
    EXPECT_TRUE(private_file(key_file));

    // A member's device does not sign the rules: its new key is not kept,
    // the key file it had stays as it was, and nothing is left behind.
    const auto carols_keeper = carol.keeper();
    // The member's app needs the signed rules first, so that the refusal below comes from its role
    // and not from missing rules.
    must(co_await sync_signed_rules(carol.client(), *carols_keeper));
    const fs::path carols_key = carol.context.state_dir / authority_key_file;
    must(write_private_file(carols_key, std::string_view("an old key")));
    auto refused = co_await make_https_authority(carol.client(), s.net, carol.context.state_dir, false);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "only admin devices can do this");
    EXPECT_EQ(must(read_text_file(carols_key)), "an old key");
    EXPECT_FALSE(fs::exists(fs::path(carols_key).concat(".new")));
    // The same device that make_https_authority refuses gets an empty success here, so the regular
    // pass is no error on a member's app.
    auto carols_pass = co_await ensure_https_authority(carol.client(), s.net, carol.context.state_dir);
    CO_ASSERT_TRUE(carols_pass);
    EXPECT_EQ(*carols_pass, HttpsSigning{});

    EXPECT_ACTION(alice, act::TrustHere{true},
                  "the network service does not run on this computer, or needs an update; it is what adds them here");
    // The stub answers false whatever it is asked, and the expected text is still the one for
    // trusting, so the text does not simply repeat that value. The lambda captures nothing; a
    // coroutine lambda with captures would have to outlive its task.
    alice.context.trust_here = [](std::optional<bool> on) -> Task<Result<std::optional<bool>>> {
      co_return std::optional<bool>(false);
    };
    EXPECT_ACTION(alice, act::TrustHere{true}, "This computer trusts the network\u2019s authorities for HTTPS");

    EXPECT_ACTION(alice, act::SetOn{false}, "HTTPS is off");
    EXPECT_FALSE(alice.rules_held()->document.https.on);
    // Turning HTTPS off clears on but leaves known set.
    EXPECT_TRUE(alice.rules_held()->document.https.known);
    co_await s.stop();
  });
}

// The cases share one network and run in order, so moving or removing one changes the counts that
// follow.
TEST(Https, AdminsChooseWhatMachinesServe) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    office_people(s);
    TestDevice alice = co_await join_app(s, "alice@example.com", "alice-laptop");
    TestDevice nas = co_await join_machine(s, "nas");
    co_await sign_rules(s, alice);
    auto serve = [](std::string machine, std::optional<std::string> name, std::string to) -> HttpsAction {
      return act::Serve{std::move(machine), proto::Front{std::move(name), std::move(to), std::nullopt}};
    };
    const std::string saved = "Saved: the machine serves it once its administrator lets admins choose";
    struct Case {
      HttpsAction action;
      std::string expected;
      // The number of fronts in the rules after the action. A refused action must leave it
      // unchanged.
      std::size_t fronts;
    };
    const std::vector<Case> cases{
        {serve("nas", std::nullopt, "nas.lan:80"),
         "admins choose a port or an address, such as 3100 or 10.0.0.5:80; a name is for the machine's administrator",
         0},
        {serve("nas", std::nullopt, "3100"), saved, 1},
        {serve("nas", std::nullopt, "3200"), saved, 1},
        {serve("nas", std::string("nas.office.quorvel"), "10.0.0.5:80"), saved, 2},
        {serve("nas", std::string("web.office.quorvel"), "3100"),
         "web.office.quorvel does not lead to nas: a machine serves under its own name, and names with a record such "
         "as `web.office.quorvel -> nas`",
         2},
        {serve("nas-2", std::nullopt, "3100"), "no machine is called nas-2", 2},
        {serve("alice-laptop", std::nullopt, "3100"), "alice-laptop is not a machine; only machines serve over HTTPS",
         2},
        {act::Stop{"nas", std::string("other.office.quorvel")}, "Stopped", 2},
        {act::Stop{"nas", std::nullopt}, "Stopped", 1},
    };
    // The count goes 0, 1, 1, 2: port 3200 replaces 3100 because both lack a name, while the
    // machine's own name written out counts as a front of its own. The refusals keep 2. Stopping a
    // name that is not served still says "Stopped" and removes nothing, and stopping the unnamed
    // front leaves 1.
    for (const auto& c : cases) {
      const std::string got = co_await act_on(alice, c.action);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(alice.rules_held()->document.fronts.size(), c.fronts) << c.expected;
    }
    const auto& left = alice.rules_held()->document.fronts.at(0);
    // What is left is the front with the written name and its address, so the last stop removed
    // the unnamed one and did not treat the two as the same.
    EXPECT_EQ(left.machine, nas.id());
    EXPECT_EQ(left.front.to, "10.0.0.5:80");
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::https
