// Sign-in from a real device client over quorvel/control/4 on loopback: the
// control server's request streams and dispatcher hand the requests to the
// installed sign-in service, which mails its codes through a real mail
// server or prints them.

#include <mutex>
#include <regex>

#include "control/world/world.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/mail_server.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/sso.hpp"
#include "mesh/control/email_sign_in_client.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::testing;
using signin::testing::code_in_mail;
using signin::testing::mail_password;
using signin::testing::mail_user;
using signin::testing::MailServer;

TEST(SignInEndToEnd, DeviceSignsInWithAnEmailCodeTypedWrongOnce) {
  std::mutex mutex;
  std::string printed;
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World s(ex);
    {
      store::EmailConfig config;
      config.open = true;
      auto locked = s.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_email_config(locked, config));
    }
    SignInOptions options;
    options.log_codes = true;
    options.print_code = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      printed += line;
    };
    install_sign_in(s.server(), options);
    WorldDevice device = s.device();
    const proto::DeviceInfo info = info_of("ann-laptop");

    auto started = co_await mesh::email_code_start(real_clock(), *device.endpoint, device.ticket,
                                                   " Ann@Example.com\xc2\xa0", info);
    auto* entry = std::get_if<mesh::email_status::CodeEntry>(&started);
    CO_ASSERT_TRUE(entry);
    EXPECT_EQ(entry->email, " Ann@Example.com\xc2\xa0");
    EXPECT_FALSE(entry->error);
    std::string code;
    {
      std::lock_guard lock(mutex);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(printed, m, std::regex("sign-in code for ann@example.com: ([0-9 ]{9})\n")))
          << printed;
      if (m.size() > 1) code = m[1].str();
    }
    std::string wrong = code;
    wrong[0] = wrong[0] == '1' ? '2' : '1';
    auto again = co_await mesh::email_code_finish(real_clock(), *device.endpoint, device.ticket, wrong, "ann", info);
    CO_ASSERT_TRUE(again.again);
    EXPECT_EQ(again.again->error, "that is not the code in the email; check it and try again");

    auto done = co_await mesh::email_code_finish(real_clock(), *device.endpoint, device.ticket, " " + code + " ",
                                                 "ann", info);
    CO_ASSERT_TRUE(done.outcome);
    CO_ASSERT_TRUE(*done.outcome);
    EXPECT_EQ((*done.outcome)->device.name, "ann-laptop-app");
    EXPECT_EQ((*done.outcome)->device.role, proto::Role::Admin);

    // The same code again is a final refusal, not a second try.
    auto used = co_await mesh::email_code_finish(real_clock(), *device.endpoint, device.ticket, code, "ann", info);
    CO_ASSERT_TRUE(used.outcome);
    EXPECT_FALSE(*used.outcome);
    co_await s.stop();
  });
}

// Where a device gets in with a mailed code, by the network an address
// belongs to and by what the server's settings allow. A mailed code brings
// a person into a network only where e-mail sign-in is on (a network that
// was set up by signing up); anywhere else the settings decide alone, and
// an address they allow sets up a network of its own.
TEST(SignInEndToEnd, WhoAMailedCodeLetsInWhere) {
  quorvel::testing::TempDir dir;
  MailServer mail(dir.path());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World s(ex);
    {
      store::EmailConfig config;
      config.smtp = store::Smtp{"localhost", mail.tls_port(), std::string(mail_user), std::string(mail_password),
                                "Quorvel <sign-in@example.com>"};
      config.allow = {"allowed.test", "owner@signed-up.test"};
      auto locked = s.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_email_config(locked, config));
    }
    SignInOptions options;
    options.mail.ca_file = mail.ca().string();
    options.mail.implicit_tls_port = mail.tls_port();
    install_sign_in(s.server(), options);

    int mails = 0;
    // Where the address's device is now: the network's name, "its own
    // network" for one it set up and owns, or the refusal of the way in.
    const auto sign_in = [&](std::string address) -> Task<std::string> {
      WorldDevice device = s.device();
      const proto::DeviceInfo info = info_of("desk");
      auto started = co_await mesh::email_code_start(real_clock(), *device.endpoint, device.ticket, address, info);
      if (auto* failed = std::get_if<mesh::email_status::Failed>(&started)) co_return failed->error;
      const std::string code = code_in_mail(mail.mail(++mails));
      EXPECT_NE(mail.mail(mails).find("RCPT: " + address), std::string::npos) << mail.mail(mails);
      auto done = co_await mesh::email_code_finish(real_clock(), *device.endpoint, device.ticket, code, address, info);
      if (done.again) co_return done.again->error.value_or("asked for the code again");
      if (!*done.outcome) {
        const auto& failed = done.outcome->error();
        co_return failed.refused ? failed.refused->message : failed.text();
      }
      const auto& joined = **done.outcome;
      EXPECT_EQ(joined.device.user, std::optional<std::string>(address));
      EXPECT_EQ(joined.device.status, proto::DeviceStatus::Active) << address << ": the first device waits";
      auto locked = s.server().lock_store();
      auto own = store::store_network_id(locked, address);
      if (own && *own == joined.network) {
        EXPECT_EQ(joined.device.role, proto::Role::Admin);
        co_return "its own network";
      }
      auto name = store::store_network_name(locked, joined.network);
      co_return name && *name ? **name : "network " + joined.network;
    };

    // E-mail sign-in on: the network its owner set up by signing up.
    const std::string owner = "owner@signed-up.test";
    const std::string signed_up = co_await sign_in(owner);
    CO_ASSERT_EQ(signed_up, "its own network");
    std::string on_network;
    {
      auto locked = s.server().lock_store();
      on_network = must(store::store_network_id(locked, owner));
    }
    // Off: a network an admin made on the server. Company sign-in: one whose
    // people sign in through their company's provider.
    const std::string corp = s.create_network("corp");
    {
      store::SsoRecord company;
      company.issuer = "https://login.example.test";
      company.client_id = "quorvel";
      auto locked = s.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_sso(locked, corp, company, std::nullopt, s.server().now_ms(), nullptr));
    }
    struct Row {
      std::string kind, network, name;
    };
    const std::vector<Row> networks{{"on", on_network, owner},
                                    {"off", s.network, "office"},
                                    {"company", corp, "corp"}};
    const auto refusal = [](const std::string& address) {
      return address + " has no account, and new accounts are not open to everyone yet";
    };
    for (const auto& n : networks) {
      // Added by an admin of the network; added there and allowed by the
      // server's settings; allowed alone; neither.
      const std::string added = "added@" + n.kind + ".test";
      const std::string added_allowed = "added-" + n.kind + "@allowed.test";
      const std::string allowed = "alone-" + n.kind + "@allowed.test";
      const std::string neither = "neither@" + n.kind + ".test";
      for (const auto& person : {added, added_allowed}) s.add_person(person, proto::Role::Member, {}, n.network);
      const bool on = n.kind == "on";
      const std::vector<std::pair<std::string, std::string>> cases{
          {added, on ? n.name : refusal(added)},
          {added_allowed, on ? n.name : "its own network"},
          {allowed, "its own network"},
          {neither, refusal(neither)},
      };
      for (const auto& [address, expected] : cases) {
        const std::string got = co_await sign_in(address);
        EXPECT_EQ(got, expected) << n.kind << " network, " << address;
      }
    }
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::signin
