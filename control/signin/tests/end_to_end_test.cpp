// Sign-in from a real device client over quorvel/control/4 on loopback: the
// control server's request streams and dispatcher hand the requests to the
// installed sign-in service.

#include <mutex>
#include <regex>

#include "control/world/world.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/store/server_settings.hpp"
#include "mesh/control/email_sign_in_client.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::testing;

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

}  // namespace
}  // namespace quorvel::signin
