// The diagnostic texts of the protocol messages never show a secret: join
// keys, client secrets, console secrets, sign-in codes, administrator
// passwords and relay access keys, in either form and however deep they sit.

#include <gtest/gtest.h>

#include "proto/agent.hpp"
#include "proto/console.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/control_stream.hpp"
#include "proto/diag.hpp"
#include "proto/member.hpp"

namespace quorvel::proto {
namespace {

// Each secret is a distinct text that occurs in no field name or other value, so finding it in an
// output can only mean that the secret was printed.
constexpr std::string_view join_key = "JOINKEY-4f9a";
constexpr std::string_view client_secret = "CLIENTSECRET-77";
constexpr std::string_view relay_key = "RELAYKEY-0c1d";
constexpr std::string_view code = "AUTHCODE-93";
constexpr std::string_view password = "ADMINPASSWORD-5";

// The access key is the part after '#'. The address before it is meant to stay readable, and the
// tests look for it.
std::string relay() { return "https://relay.example/#" + std::string(relay_key); }

// Checks the single-line and the multi-line text alike. The secrets must be absent, the shown
// pieces present and the mask there as well: without the last two checks, a text that dropped the
// whole field would pass.
template <class T>
void expect_hidden(const T& value, std::initializer_list<std::string_view> secrets,
                   std::initializer_list<std::string_view> shown) {
  for (const auto& text : {diag_text(value), diag_text_multi_line(value)}) {
    // Adds the full text to any failure message below, since the searches themselves report only
    // positions.
    SCOPED_TRACE(text);
    for (auto s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    for (auto s : shown) EXPECT_NE(text.find(s), std::string::npos) << s;
    EXPECT_NE(text.find(secret_mask), std::string::npos);
  }
}

TEST(MessageSecrets, AreMaskedInEveryDiagnosticText) {
  SsoSettings sso{"https://id.example", "quorvel", std::string(client_secret), true, {}, false, 0, {}};
  expect_hidden(sso, {client_secret}, {"client_secret: ", "https://id.example"});
  // The same record inside an answer: masking has to hold at any depth, not just when the record
  // is printed by itself.
  expect_hidden(ControlAnswer{control_answer::Sso{sso, {}}}, {client_secret}, {"Sso {"});

  // Carries two kinds of secret in three places: the join key, and a relay key in each of the two
  // relay lists.
  JoinTicket ticket;
  ticket.key = std::string(join_key);
  ticket.relays = {relay()};
  ticket.control_addrs.relays = {relay()};
  // The join key occurs twice in this answer, in its own field and inside the ticket, and both
  // must be masked.
  expect_hidden(ControlAnswer{control_answer::JoinKey{std::string(join_key), {}, ticket}}, {join_key, relay_key},
                {"key: ", "https://relay.example/"});
  User user{"a@b", "A", Role::Admin, 0, 0};
  expect_hidden(ControlAnswer{control_answer::UserAdded{user, ticket, {}}}, {join_key, relay_key}, {"ticket: "});

  DeviceInfo info{"h", "linux", "x86_64", "1.0"};
  expect_hidden(ControlRequest{4, control_request::Join{std::string(join_key), info}}, {join_key}, {"Join {"});
  expect_hidden(ControlRequest{4, control_request::EmailFinish{std::string(code), info}}, {code}, {"EmailFinish {"});
  // Only the code is hidden; the state next to it stays readable.
  expect_hidden(BrowserReply{browser_reply::Code{std::string(code), "state-1", "127.0.0.1:4000"}}, {code}, {"state-1"});
  expect_hidden(ControlRequest{4, control_request::SetRelays{{relay()}, false, false}}, {relay_key}, {"relay.example"});

  Device device;
  device.addrs.relays = {relay()};
  // Relay addresses sit at four places here: the device itself, the device list and two separate
  // relay lists. One unmasked place is enough to fail the search.
  expect_hidden(WatchEvent{watch_event::Snapshot{"net", device, {device}, {relay()}, {relay()}, {}, {}}}, {relay_key},
                {"Snapshot {"});
  expect_hidden(ControlAnswer{control_answer::Relays{{{relay()}, true, {}}}}, {relay_key}, {"relay.example"});

  // The password wraps another request, which must still be shown, path included.
  expect_hidden(agent_request::Administrator{std::string(password), agent_request::Stat{"/etc"}}, {password}, {"/etc"});
}

TEST(MessageSecrets, ConsoleSecretsShowTheWordOnly) {
  Secret s;
  // The bytes run from 200 to 249 and repeat, so each fits in a byte and has three digits. Printed
  // as numbers, they would put "200" into the text, which is what the searches below look for.
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(200 + i % 50);
  EXPECT_EQ(diag_text(s), "Secret");
  const std::string entered = diag_text(ConsoleAnswer{console_answer::Entered{s}});
  EXPECT_EQ(entered.find("200"), std::string::npos) << entered;
  EXPECT_NE(entered.find("Entered("), std::string::npos) << entered;
  for (const auto& text :
       {diag_text(ConsoleRequest{console_request::Open{s}}),
        diag_text_multi_line(ConsoleRequest{console_request::View{s, true, console_view::Releases{}}})}) {
    EXPECT_EQ(text.find("200"), std::string::npos) << text;
    // The field name remains, so a reader can see that a secret was there without seeing its
    // value.
    EXPECT_NE(text.find("secret: "), std::string::npos) << text;
  }
}

TEST(MessageDiagnostics, ShowTheDeclaredNames) {
  Permissions all{Permissions::all};
  EXPECT_EQ(diag_text(all), "Permissions(127)");
  EXPECT_EQ(diag_text(ControlAnswer{control_answer::Noted{}}), "Noted");
  EXPECT_EQ(diag_text(ControlError{ControlErrorCode::NotFound, "no such key"}),
            "ControlError { code: NotFound, message: \"no such key\" }");
  EXPECT_EQ(diag_text(AgentAnswer{agent_answer::Error{{ErrorCode::Busy, "busy"}}}),
            "Error(ErrorBody { code: Busy, message: \"busy\" })");
  // The text starts with Refused, not with the C++ type name AgentRefused.
  EXPECT_EQ(diag_text(AgentRefused{{ErrorCode::Busy, "busy"}}), "Refused(ErrorBody { code: Busy, message: \"busy\" })");
  // Only the first two bytes of the id are given and the rest are zero. Unlike a Secret, a session
  // id prints all its bytes.
  EXPECT_EQ(diag_text(AgentAnswer{agent_answer::ShellStarted{"sh", SessionId{1, 2}, 5}}),
            "ShellStarted { program: \"sh\", session_id: [1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "
            "detach_grace_secs: 5 }");
  Device d;
  d.status = DeviceStatus::Pending;
  EXPECT_NE(diag_text(d).find("status: Pending"), std::string::npos);
  // All six settings show, though only two travel.
  EXPECT_NE(diag_text(NetworkSettings{}).find("update_channel: Dev"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::proto
