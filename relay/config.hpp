#pragma once
// From the command line to the relay server's configuration, in one of four
// modes: local test (--dev), behind a reverse proxy, a certificate from an
// ACME authority, or a certificate from PEM files. Also the relay address
// text that the operator hands to the control server.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/instance_lock.hpp"
#include "p2p/relay/server.hpp"
#include "relay/acme.hpp"
#include "relay/cli.hpp"

namespace quorvel::relay {

struct RelayConfig {
  p2p::relay::RelayServerConfig server;
  std::string address_text;  // "https://relay.example.net/#<first key>", or without a key
  // ACME mode: the certificate source, whose run() the program starts once
  // the HTTP listener is up to answer its challenges.
  std::shared_ptr<AcmeCertificate> acme;
  // Held while the relay runs, when it keeps access keys or certificates in
  // its state folder: one relay uses a folder at a time.
  InstanceLock state_lock;
};

// --state-dir (or QUORVEL_RELAY_DIR), else local_state_dir("relay").
Result<std::filesystem::path> relay_state_dir(const Cli& cli);

// Reads certificate files and access keys, and makes the `certs` folder in
// ACME mode; opens no listener. A state folder it uses is made private and
// locked first ("quorvel-relay is already running with the state folder {}").
Result<RelayConfig> build_relay_config(const Cli& cli);

}  // namespace quorvel::relay
