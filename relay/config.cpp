#include "relay/config.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "base/local_state_dir.hpp"
#include "base/private_file.hpp"
#include "base/state_dir.hpp"
#include "relay/access_keys.hpp"

namespace quorvel::relay {

Result<std::filesystem::path> relay_state_dir(const Cli& cli) {
  if (cli.state_dir) return *cli.state_dir;
  return local_state_dir("relay");
}

namespace {

// Where a dev relay is reached without a --hostname: "localhost" only where
// that name reaches the listener; one bound to a single other address is
// reached there alone, so that address is the one to give devices.
std::string dev_address(const p2p::SocketAddr& bind) {
  const proto::IpAddr ip = bind.ip();
  const proto::IpAddr loopback6 = proto::IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const bool local = ip == proto::IpAddr::v4({127, 0, 0, 1}) || ip == loopback6 || ip == proto::IpAddr() ||
                     ip == proto::IpAddr::v6({});
  return local ? fmt::format("localhost:{}", bind.port()) : bind.text();
}

}  // namespace

Result<RelayConfig> build_relay_config(const Cli& cli) {
  RelayConfig out;
  // The state folder, checked and locked the first time it is needed.
  auto state_dir = [&]() -> Result<std::filesystem::path> {
    auto state = QV_TRY(relay_state_dir(cli));
    if (!out.state_lock.held()) {
      QV_TRY(secure_state_dir(state));
      out.state_lock = QV_TRY(lock_state_dir(state, "quorvel-relay"));
    }
    return state;
  };
  auto& server = out.server;
  if (cli.dev) {
    server.http_bind = cli.http_bind.value_or(*p2p::SocketAddr::parse("0.0.0.0:3340"));
    out.address_text = cli.hostname ? fmt::format("http://{}:{}", *cli.hostname, server.http_bind.port())
                                    : "http://" + dev_address(server.http_bind);
    return out;  // everyone gets in; no access keys in this mode
  }
  if (!cli.hostname) return fail("give the relay's public --hostname (or use --dev for a local test relay)");
  const auto& host = *cli.hostname;
  if (cli.behind_proxy) {
    server.http_bind = cli.http_bind.value_or(*p2p::SocketAddr::parse("127.0.0.1:3340"));
    out.address_text = fmt::format("https://{}", host);
    // Only the proxy on this computer reaches this listener, so the address
    // that it says it saw is the device's.
    server.trust_forwarded_for = true;
  } else {
    std::shared_ptr<p2p::relay::CertificateSource> certificates;
    if (cli.acme_contact) {
      auto state = state_dir();
      if (!state) return fail(std::move(state).error());
      const auto cache = *state / "certs";
      auto made = make_private_dir(cache);
      if (!made) return fail(std::move(made).error().context("creating " + cache.string()));
      AcmeSettings acme{{host},
                        {"mailto:" + *cli.acme_contact},
                        std::string(cli.acme_staging ? acme_staging_directory : acme_production_directory),
                        cache,
                        std::nullopt};
      if (const char* dir = std::getenv(test_acme_directory_env); dir && *dir) acme.directory = dir;
      if (const char* ca = std::getenv(test_acme_ca_env); ca && *ca) acme.directory_ca = ca;
      auto source = AcmeCertificate::create(std::move(acme));
      if (!source) return fail(std::move(source).error());
      out.acme = *source;
      certificates = std::move(*source);
    } else {
      if (!cli.cert || !cli.key)
        return fail(
            "choose a certificate: --acme-contact <email> for Let's Encrypt, --cert and --key, or --behind-proxy");
      auto loaded = p2p::relay::certificate_from_files(*cli.cert, *cli.key);
      if (!loaded) return fail(std::move(loaded).error());
      certificates = std::move(*loaded);
    }
    server.http_bind = cli.http_bind.value_or(*p2p::SocketAddr::parse("0.0.0.0:80"));
    server.tls = p2p::relay::RelayServerConfig::Tls{cli.https_bind, certificates};
    server.discovery_bind = cli.quic_bind;
    const auto port = cli.https_bind.port();
    out.address_text = port == 443 ? fmt::format("https://{}", host) : fmt::format("https://{}:{}", host, port);
  }
  if (!cli.open) {
    auto state = state_dir();
    if (!state) return fail(std::move(state).error());
    auto keys = load_access_keys(*state);
    if (!keys) return fail(std::move(keys).error());
    out.address_text = fmt::format("{}/#{}", out.address_text, keys->front());
    server.access = std::make_shared<KeyAccess>(std::move(*keys));
  }
  return out;
}

}  // namespace quorvel::relay
