#pragma once
// The sign-in tests' mail server: aiosmtpd (testdata/smtp_server.py) with a
// certificate of the test's own authority for "localhost", implicit TLS on
// one port and STARTTLS on another, one user and password; each message it
// takes is kept as <n>.eml, its first line "RCPT: " and the recipients.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "base/tests/test_authority.hpp"
#include "control/signin/tests/helpers.hpp"

namespace quorvel::signin::testing {

inline constexpr std::string_view mail_user = "quorvel";
inline constexpr std::string_view mail_password = "mail-pass";

class MailServer {
 public:
  // Its files (the authority's and the mails) in `dir`.
  explicit MailServer(const std::filesystem::path& dir)
      : authority_(quorvel::testing::make_test_authority(dir, "localhost", "DNS:localhost,IP:127.0.0.1")),
        mail_dir_(dir / "mail") {
    std::filesystem::create_directory(mail_dir_);
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (source_dir() / "control/signin/tests/testdata/smtp_server.py").string(),
        authority_.server.string(), authority_.server_key.string(), mail_dir_.string(), std::string(mail_user),
        std::string(mail_password)});
    std::istringstream ready(child_->line());
    std::string word;
    ready >> word >> tls_port_ >> starttls_port_;
    EXPECT_EQ(word, "ready") << "the mail server did not start";
  }

  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t starttls_port() const { return starttls_port_; }
  // What a client must trust to reach it.
  const std::filesystem::path& ca() const { return authority_.ca; }
  // The n-th message taken (from 1); empty while there is none.
  std::string mail(int n) const { return read_file(mail_dir_ / (std::to_string(n) + ".eml")); }

 private:
  quorvel::testing::TestAuthority authority_;
  std::filesystem::path mail_dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t tls_port_ = 0, starttls_port_ = 0;
};

// The sign-in code in a mail's body as shown there ("1234 5678"); empty
// when the mail holds none.
inline std::string code_in_mail(const std::string& mail) {
  std::smatch m;
  if (!std::regex_search(mail, m, std::regex("\n    ([0-9]{4} [0-9]{4})\r?\n"))) return {};
  return m[1].str();
}

}  // namespace quorvel::signin::testing
