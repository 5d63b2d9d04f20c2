/*
 * Defines plain records that carry a parsed command from the parser to the code that runs it, with
 * no behaviour of their own. An empty optional means the option was not given, which differs from
 * an empty string. The starting values are what a command gets when an option is left out, so they
 * must agree with the defaults printed by the help in cli_tree.cpp.
 */
#pragma once
// The command value of quorvel-control: the global state directory and the
// one command a run executes, each command path one variant with its fields
// in the order of the command tree (cli_tree.cpp builds the tree and fills
// these records).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::control {

// The initial access rules of a new network; the order is the choice's index.
enum class DefaultPolicy : int { AdminOnly = 0, DenyAll = 1, AllowAll = 2 };

namespace cmd {

struct Id {};

// The parser accepts fallback only together with a network.
struct RelaySet {
  std::vector<std::string> urls;
  std::optional<std::string> network;
  bool fallback = false;
};
struct RelayList {};
struct RelayClear {
  std::optional<std::string> network;
};

struct NetworkCreate {
  std::string name;
  std::optional<std::string> admin;
  DefaultPolicy default_policy = DefaultPolicy::AdminOnly;
  // Independent of default_policy: the parser sets this one without changing the other.
  bool deny_by_default = false;
  std::optional<std::string> domain;
};
struct NetworkDomain {
  std::string network;
  // Empty asks to show the present domain; a value asks to change it.
  std::optional<std::string> to;
};

struct KeyCreate {
  std::string network;
  bool agent = false;
  bool admin = false;
  bool reusable = false;
  // Stays text here; the parser has only tested that it reads as a lifetime.
  std::string ttl = "24h";
};

struct SsoSet {
  std::string network;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> domains;
  bool accept_username = false;
  std::vector<std::string> allowed_tenants;
  bool allow_unverified_email = false;
  // 0 stands for any free loopback port.
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;
  bool insecure_http = false;
};
struct SsoShow {
  std::string network;
};
struct SsoClear {
  std::string network;
};
struct SsoTicket {
  std::string network;
};

struct EmailSet {
  std::optional<std::string> smtp_host;
  // Has a value even when smtp_host is empty, so it does not tell whether a mail server was set.
  std::uint16_t smtp_port = 465;
  std::optional<std::string> smtp_user;
  std::optional<std::string> smtp_password;
  std::optional<std::string> from;
  bool log_codes = false;
  std::vector<std::string> allow;
  bool open = false;
};
struct EmailShow {};
struct EmailTest {
  std::string to;
};
struct EmailTicket {};
struct EmailClear {};

struct Approve {
  std::string network;
  std::string device;
};

struct UpdateNewKey {};
struct UpdatePublish {
  std::filesystem::path file;
  std::string target;
  std::uint64_t build = 0;
  std::string service;
  std::string key;
};
struct UpdatePromote {
  std::uint64_t build = 0;
  std::string service;
  std::string key;
};

struct ConsoleSet {
  std::string url;
  std::string key;
};
struct ConsoleShow {};
struct ConsoleClear {};

struct Run {};

}  // namespace cmd

using Command =
    std::variant<cmd::Id, cmd::RelaySet, cmd::RelayList, cmd::RelayClear, cmd::NetworkCreate, cmd::NetworkDomain,
                 cmd::KeyCreate, cmd::SsoSet, cmd::SsoShow, cmd::SsoClear, cmd::SsoTicket, cmd::EmailSet,
                 cmd::EmailShow, cmd::EmailTest, cmd::EmailTicket, cmd::EmailClear, cmd::Approve, cmd::UpdateNewKey,
                 cmd::UpdatePublish, cmd::UpdatePromote, cmd::ConsoleSet, cmd::ConsoleShow, cmd::ConsoleClear,
                 cmd::Run>;

struct Cli {
  std::optional<std::filesystem::path> state_dir;
  // A fresh Cli holds cmd::Id, the first type of the variant, so the real command must be assigned
  // before this is used.
  Command command;
};

}  // namespace quorvel::control
