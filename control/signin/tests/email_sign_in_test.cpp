// E-mail sign-in against a real mail server (aiosmtpd with the test's own
// certificate authority): implicit TLS and STARTTLS with a checked password,
// the code from the mail typed back, five wrong codes, a stalling server.

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "base/log.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/signin/tests/mail_server.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::signin::testing;
namespace rq = proto::control_request;

// Drives SignInService in process: set_config writes the mail settings into the control server's
// store, start sends an address and turns the answer frame into text, code_of_mail reads the code
// from the delivered mail, and finish hands it back. Settings are stored while a service already
// exists, so a start has to go by what the store holds at that moment. Pending codes are kept with
// the control server and belong to the peer that asked. Changes to options_ must come before the
// service meant to use them is constructed.
class EmailSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_ = std::make_unique<MailServer>(dir_.path());
    tls_port_ = mail_->tls_port();
    starttls_port_ = mail_->starttls_port();
    server_ = std::make_unique<server::ControlServer>(make_server(dir_.path()));
    options_.mail.ca_file = mail_->ca().string();
    // Only this port is named as speaking TLS from the first byte; the other one is left out, so
    // that a connection to it goes through STARTTLS.
    options_.mail.implicit_tls_port = tls_port_;
  }

  void set_config(std::uint16_t port, std::string password = std::string(mail_password)) {
    store::EmailConfig config;
    config.smtp =
        store::Smtp{"localhost", port, std::string(mail_user), std::move(password), "Quorvel <sign-in@example.com>"};
    config.allow = {"example.com"};
    auto s = server_->lock_store();
    ASSERT_TRUE(store::store_set_email_config(s, config));
  }

  std::string start(SignInService& service, const proto::EndpointId& id, std::string email) {
    VectorSendStream send;
    BytesRecvStream recv({});
    rq::EmailStart request{std::move(email), {"my laptop", "linux", "x86_64", "1"}};
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame, so
    // the closure is a named local that outlives block_on.
    auto body = [&]() -> Task<void> {
      auto r = co_await service.email_start(*server_, id, request, send, recv);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    };
    block_on(body());
    auto answers = answers_of(send);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return "";
    if (auto* sent = std::get_if<proto::control_answer::EmailSent>(&answers[0]))
      return "EmailSent " + std::to_string(sent->expires_in_secs);
    return describe(answers[0]);
  }

  // Refusals arrive here as the error of the result, whereas start finds them in an Error frame;
  // both become "Code: message", so tests compare them alike.
  std::string finish(SignInService& service, const proto::EndpointId& id, std::string code) {
    auto r =
        service.email_finish(*server_, id, rq::EmailFinish{std::move(code), {"my laptop", "linux", "x86_64", "1"}});
    if (!r) return std::string(proto::enum_name(r.error().code)) + ": " + r.error().message;
    auto* joined = std::get_if<proto::control_answer::Joined>(&*r);
    return joined ? "Joined " + joined->device.name : describe(*r);
  }

  // The code of the n-th mail, and the mail checked on the way.
  std::string code_of_mail(int n) {
    const std::string mail = mail_->mail(n);
    EXPECT_NE(mail.find("RCPT: ann@example.com"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Your Quorvel sign-in code"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Enter it in Quorvel on \"mylaptop\"."), std::string::npos) << mail;
    const std::string code = code_in_mail(mail);
    EXPECT_FALSE(code.empty()) << mail;
    return code;
  }

  // Members are destroyed in reverse order, so dir_ stays first: the control server and the mail
  // server, both built on its path, go before it.
  quorvel::testing::TempDir dir_;
  std::unique_ptr<MailServer> mail_;
  std::uint16_t tls_port_ = 0, starttls_port_ = 0;
  std::unique_ptr<server::ControlServer> server_;
  SignInOptions options_;
};

TEST_F(EmailSignIn, CodeFromTheMailSignsInOverBothTlsModes) {
  SignInService service(options_);
  int mails = 0;
  for (std::uint16_t port : {tls_port_, starttls_port_}) {
    set_config(port);
    const proto::EndpointId id = peer(port == tls_port_ ? 1 : 2);
    ASSERT_EQ(start(service, id, " Ann@Example.com "), "EmailSent 600") << port;
    const std::string code = code_of_mail(++mails);
    ASSERT_FALSE(code.empty());
    // The first device of the address sets up its network; the second joins it.
    EXPECT_TRUE(finish(service, id, code).starts_with("Joined my-laptop-app")) << port;
  }
}

TEST_F(EmailSignIn, RefusalsOfStartAndFinish) {
  SignInService service(options_);
  EXPECT_EQ(start(service, peer(1), "ann@example.com"),
            "Invalid: signing in with an email address is not set up here");
  set_config(tls_port_);
  EXPECT_EQ(start(service, peer(1), "a@b@example.com"), "Invalid: invalid email address a@b@example.com");
  EXPECT_EQ(start(service, peer(1), "eve@example.net"),
            "Forbidden: eve@example.net has no account, and new accounts are not open to everyone yet");
  ASSERT_EQ(start(service, peer(1), "ann@example.com"), "EmailSent 600");
  const std::string code = code_of_mail(1);
  // The right code from another device is refused and costs peer 1 nothing: its four wrong guesses
  // below still get WrongCode.
  EXPECT_EQ(finish(service, peer(9), code), "InvalidKey: this code no longer works; ask for a new one");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(finish(service, peer(1), "0000 000" + std::to_string(i == 0 && code == "0000 0000" ? 1 : 0)),
              "WrongCode: that is not the code in the email; check it and try again");
  // The fifth wrong try spends the code, even when it is not eight digits, so the right code on
  // the next line is refused too.
  EXPECT_EQ(finish(service, peer(1), "x"), "InvalidKey: this code no longer works; ask for a new one");
  EXPECT_EQ(finish(service, peer(1), code), "InvalidKey: this code no longer works; ask for a new one");

  // A wrong password leaves no code behind (this server answers a wrong
  // password by stalling, so a short limit keeps the test quick).
  set_config(starttls_port_, "not-the-password");
  options_.mail.time_limit = std::chrono::seconds(2);
  SignInService refused(options_);
  EXPECT_EQ(start(refused, peer(3), "ann@example.com"), "Internal: the email could not be sent; try again later");
  // Codes are counted for the whole control server, so zero also shows that the five wrong tries
  // above removed peer 1's code; otherwise one would be left.
  EXPECT_EQ(sign_in_state(*server_).codes.size(), 0u);
}

TEST_F(EmailSignIn, StallingMailServerRunsIntoTheTimeLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept: the kernel completes connections from the backlog, so the client connects
  // and then waits for an answer that never comes. The zeroed addr asked for port 0, so the kernel
  // picked a free port, which getsockname reads back.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  set_config(ntohs(addr.sin_port));
  std::vector<std::string> warnings;
  LogOptions log;
  log.to_stderr = false;
  log.show_event = [&](std::string_view, std::string_view text) {
    warnings.emplace_back(text);
    return false;
  };
  ASSERT_TRUE(init_logging("warn", log));
  options_.mail.time_limit = std::chrono::milliseconds(300);
  SignInService service(options_);
  EXPECT_EQ(start(service, peer(1), "ann@example.com"), "Internal: the email could not be sent; try again later");
  // The callback holds warnings by reference, so logging is set up anew before that vector goes
  // out of scope.
  ASSERT_TRUE(init_logging("warn"));
  ::close(listener);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("sending a sign-in code: the mail server takes too long"), std::string::npos)
      << warnings.back();
  EXPECT_EQ(sign_in_state(*server_).codes.size(), 0u);
}

// Settings without a mail server are what `email set --log-codes` stores:
// the code is printed, also by a service that started before they were
// stored (its options then said nothing of printing codes).
TEST_F(EmailSignIn, WithoutAMailServerCodesArePrintedAsTheStoredSettingsAsk) {
  std::string printed;
  options_.print_code = [&](std::string_view line) { printed += line; };
  SignInService service(options_);
  {
    store::EmailConfig config;
    config.open = true;
    auto s = server_->lock_store();
    ASSERT_TRUE(store::store_set_email_config(s, config));
  }
  EXPECT_EQ(start(service, peer(1), "ann@example.com"), "EmailSent 600");
  std::smatch m;
  // regex_match must cover all of printed, so exactly one line was written. m keeps iterators into
  // printed, which must stay unchanged until m[1].str() has copied the code.
  ASSERT_TRUE(std::regex_match(printed, m, std::regex("sign-in code for ann@example.com: ([0-9]{4} [0-9]{4})\n")))
      << printed;
  EXPECT_EQ(finish(service, peer(1), m[1].str()), "Joined my-laptop-app");
}

}  // namespace
}  // namespace quorvel::signin
