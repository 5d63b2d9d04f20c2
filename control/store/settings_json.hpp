#pragma once
// The two server-wide settings kept as JSON in the settings table: the
// e-mail sign-in settings (key "email") and the website console (key
// "console"). Written compact with members in this order; read by the rules
// of base/strict_json.hpp.
//
//   EmailConfig  {"smtp": Smtp | null, "allow": [text], "open": bool}
//   Smtp         {"host", "port" (0-65535), "user", "password", "from"}
//   Website      {"address", "key"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/record.hpp"

namespace quorvel::store {

struct Smtp {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  // Given by the administrator and kept only in the server's private database.
  std::string password;
  std::string from;
  QV_RECORD(Smtp, host, port, user, password, from)
  QV_SECRETS(password)
};

struct EmailConfig {
  // None: codes are not mailed (a set-up for testing).
  std::optional<Smtp> smtp;
  // Addresses and domains whose people may make an account by e-mail code.
  std::vector<std::string> allow;
  // Anyone may make an account.
  bool open = false;
  QV_RECORD(EmailConfig, smtp, allow, open)
};

struct Website {
  std::string address;
  // The console program's endpoint id as its `id` command prints it.
  std::string key;
  QV_RECORD(Website, address, key)
};

Result<EmailConfig> email_config_from_json(std::string_view text);
std::string email_config_to_json(const EmailConfig& config);
Result<Website> website_from_json(std::string_view text);
std::string website_to_json(const Website& website);

}  // namespace quorvel::store
