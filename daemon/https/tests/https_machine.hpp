#pragma once
// The machine "nas" of the test world served by `quorveld run` with its
// HTTPS front, for the tests and the benchmark of the front. Everything runs
// on threads in one network namespace made by the caller (run_in), where
// `quorvel-net run` brings the machine's private addresses up on a tunnel,
// so that programs there reach port 443 on them. Alice's admin app turns
// HTTPS on and signs the machine's ask. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/https/actions.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/tests/https_devices.hpp"
#include "net/tests/helper_world.hpp"

namespace quorvel::daemon::testing {

using net::testing::HelperWorld;

// Runs `body` on threads that live in the namespace, as do the programs they start.
inline void run_in(const p2p::testing::Netns& ns, std::function<Task<void>(boost::asio::any_io_executor)> body) {
  std::exception_ptr failure;
  std::thread inside([&] {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) {
      ADD_FAILURE() << "cannot enter " << ns.name();
      return;
    }
    try {
      quorvel::testing::run(body);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  inside.join();
  if (failure) std::rethrow_exception(failure);
}

inline std::string tunnel_v4(const HelperWorld& helper) {
  const std::string out = helper.in_ns("ip -4 -o addr show dev quorvel0 scope global");
  const auto at = out.find("inet ");
  if (at == std::string::npos) return {};
  return out.substr(at + 5, out.find('/', at) - at - 5);
}

struct HttpsMachine {
  ServedMachine nas{};
  // The network's authority, in PEM.
  std::filesystem::path ca;
  // The machine's private IPv4 address and its name.
  std::string address;
  std::string name = "nas.office.quorvel";
};

// The machine, joined and serving `app_port` under its name, once Alice's
// app signed its certificate and its private address is up; the front takes
// the certificate within 30 seconds after that. `prepare` runs once the
// machine joined, before the first version of the rules is signed.
inline Task<Result<HttpsMachine>> serve_https_machine(
    World& world, const HelperWorld& helper, const std::string& app_port,
    const std::function<void(const std::filesystem::path&)>& prepare = {}) {
  namespace mh = mesh::https;
  world.add_person("alice@example.com", proto::Role::Admin, "Alice");
  auto alice = mh::testing::https_device(world, co_await world.join_app("alice@example.com", "alice-laptop"));
  auto joined = co_await world.join_machine("nas");
  if (prepare) prepare(joined.state);
  co_await mh::testing::sign_rules(world, alice);
  const mh::HttpsAction on = mh::https_action::SetOn{true};
  auto turned = co_await mh::set_https(on, alice.context);
  if (!turned) co_return fail(std::move(turned).error());

  const std::filesystem::path state = joined.state;
  const auto served = quorvel::testing::run(
      state, {"--state-dir", state.string(), "https", "serve", app_port, "--name", "NAS.office.quorvel."}, {},
      "quorveld");
  if (served.status != 0) co_return fail("quorveld https serve: " + served.err);
  std::vector<std::string> run_args{"--net-pipe", helper.pipe().string()};
  auto nas = co_await serve_machine(world, std::move(joined), {}, std::move(run_args));
  HttpsMachine machine;
  machine.nas = std::move(nas);
  if (auto online = co_await until_online(world, machine.nas); !online)
    co_return fail("quorveld did not come online: " + machine.nas.err());

  // The machine asks within seconds; Alice's app makes the authority and signs.
  bool signed_nas = false;
  for (int i = 0; i < 90 && !signed_nas; ++i) {
    auto pass = co_await mh::ensure_https_authority(alice.client(), world.net, alice.context.state_dir);
    signed_nas = pass && !pass->signed_names.empty();
    if (!signed_nas) co_await sleep_ms(1000);
  }
  if (!signed_nas) co_return fail("no ask was signed: " + machine.nas.err());
  const auto held = alice.rules_held();
  if (!held || held->document.https.authorities.size() != 1) co_return fail("the rules hold no authority");
  machine.ca = helper.dir() / "ca.pem";
  auto wrote = write_private_file(machine.ca, https::certificate_pem(held->document.https.authorities[0].cert));
  if (!wrote) co_return fail(std::move(wrote).error());
  const bool up = co_await eventually([&] { return !(machine.address = tunnel_v4(helper)).empty(); });
  if (!up) co_return fail("the private address is not up: " + helper.log());
  co_return machine;
}

}  // namespace quorvel::daemon::testing
