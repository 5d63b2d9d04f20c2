// The admin app's console client against the control server's console
// service on loopback: opening the console with a one-time link, the next
// wish, and the refusal of a member's device.

#include <gtest/gtest.h>

#include "control/services/tests/frames.hpp"
#include "control/store/server_settings.hpp"
#include "mesh/control/console_client.hpp"

namespace quorvel::services {
namespace {

using namespace quorvel::services::testing;

// Drives the client calls for the website console against a running test server, then checks the
// address parser by itself without any server. In the first test the website is written straight
// into the store, and each later call goes through a RulesClient built on the endpoint of the
// device that asks. The kind of device behind that endpoint decides between an answer and a
// refusal.
TEST(ConsoleClient, OpensTheConsoleWithAFreshLinkAndAsksForTheNextWish) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto member = co_await join_peer(w, proto::DeviceKind::Client);
    {
      // The lock is held only inside these braces, so it is released before the coroutine next
      // suspends and the server has to work on the requests below.
      auto s = w.server().lock_store();
      EXPECT_TRUE(store::store_set_website(s, store::Website{"https://console.example", std::string(64, 'a')}));
    }
    mesh::RulesClient client{admin.endpoint, w.control_id(), {w.control_addr()}};
    // Typed with capitals and a closing slash on purpose: the address is brought to its normal
    // form before it is compared with the stored one.
    auto opened = co_await mesh::open_website_console(client, "HTTPS://Console.Example/");
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(opened->state.site, std::optional<std::string>("https://console.example"));
    EXPECT_TRUE(opened->address.starts_with("https://console.example/#"));
    // The part after the # is a 32-byte secret written as 64 hex digits.
    EXPECT_EQ(opened->address.size(), std::string("https://console.example/#").size() + 64);
    auto again = co_await mesh::open_website_console(client, "https://console.example");
    CO_ASSERT_TRUE(again);
    EXPECT_NE(again->address, opened->address) << "every opening has a link of its own";

    auto wish = co_await mesh::next_console_wish(client);
    CO_ASSERT_TRUE(wish);
    // There are two layers here: the call itself succeeded, and the value inside is empty because
    // no wish is waiting.
    EXPECT_FALSE(*wish);

    auto refused = co_await mesh::open_website_console(client, "ftp://console.example");
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "\"ftp://console.example\" is not the address of a website: it has to begin with https://");

    // The same server and address, but the member's own endpoint, so the refusal comes from who is
    // asking.
    mesh::RulesClient member_client{member.endpoint, w.control_id(), {w.control_addr()}};
    auto not_admin = co_await mesh::console_state(member_client);
    CO_ASSERT_FALSE(not_admin);
    EXPECT_EQ(not_admin.error().text(), "only admin devices can do this");
    co_await w.stop();
  });
}

TEST(ConsoleClient, WebsiteAddressChecks) {
  // A failure names the text as typed, quoted, and then why.
  struct Case {
    std::string text, result;
    // Refusals are the common case, so only accepted rows have to write false.
    bool fails = true;
  };
  // The third row shows the order of the steps: the outer blanks go first, then both slashes, then
  // capitals become small letters. A port must be written plainly, so 08443 is refused for its
  // leading zero just as 0 is.
  const std::vector<Case> cases{
      {"https://Console.Example:8443/", "https://console.example:8443", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"  https://Console.Example//  ", "https://console.example", false},
      // Slashes go only once the white space is gone: one after a blank stays part of the name.
      {"https://console.example/ /", "it has to be a name, perhaps with a port, and nothing after it"},
      {"http://console.example", "without https:// only 127.0.0.1 is allowed"},
      {"https://console.example/path", "it has to be a name, perhaps with a port, and nothing after it"},
      {"https://console.example:http", "the port is not a number"},
      {"https://console.example:0", "the port is not a number"},
      {"https://console.example:08443", "the port is not a number"},
      {"https://console.example:", "the port is not a number"},
      {"https://-console.example", "it has to be a name, perhaps with a port, and nothing after it"},
      {"https://admin@console.example", "it has to be a name, perhaps with a port, and nothing after it"},
      {"   ", "it has to begin with https://"},
      {"console.example", "it has to begin with https://"},
      {"https://a\"b\\c\n", "it has to be a name, perhaps with a port, and nothing after it"},
  };
  // A message escapes quotes, backslashes and line breaks in the typed text. Only one row holds
  // such characters and it is spelled out here; another row like it needs a branch of its own.
  const auto quoted = [](const std::string& text) {
    if (text == "https://a\"b\\c\n") return std::string(R"("https://a\"b\\c\n")");
    return "\"" + text + "\"";
  };
  for (const auto& c : cases) {
    auto got = mesh::parse_website_address(c.text);
    const std::string want = c.fails ? quoted(c.text) + " is not the address of a website: " + c.result : c.result;
    // Address and error text share one comparison, so a row that passes where it should fail shows
    // up as a mismatch too.
    EXPECT_EQ(got ? *got : got.error().text(), want) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::services
