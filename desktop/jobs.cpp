/*
 * Makes a join ticket for a command-line client and finds the path under which a file is to be
 * saved. Both jobs are coroutines that hand failures back in their Result. The two don't depend on
 * each other.
 */
#include "desktop/jobs.hpp"

#include <cstdlib>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "desktop/small_helpers.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

Task<Result<std::string>> command_line_ticket(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                              std::array<std::uint8_t, 32> network, std::optional<std::string> person,
                                              proto::Role role) {
  mesh::RulesClient client;
  client.endpoint = std::move(endpoint);
  client.control = control;
  mesh::JoinKeyOptions options;
  options.kind = proto::DeviceKind::Client;
  options.role = role;
  // The key is for one use and ends after command_line_ticket_secs, so each command line needs a
  // ticket of its own.
  options.reusable = false;
  options.ttl_secs = command_line_ticket_secs;
  options.user = std::move(person);
  auto made = co_await mesh::create_join_key(client, network, std::move(options));
  if (!made) co_return fail(std::move(made).error());
  co_return mesh::encode_join_ticket(made->ticket);
}

fs::path downloads_folder() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one are treated alike: both give /tmp/Downloads.
  return fs::path(home && *home ? home : "/tmp") / "Downloads";
}

Task<Result<std::optional<fs::path>>> choose_save_location(std::string proposed_name) {
  const auto folder = downloads_folder();
  Command chooser{"zenity",
                  {"--file-selection", "--save", "--confirm-overwrite", "--filename=" + (folder / proposed_name).string()},
                  session_environment()};
  // The lambda holds chooser by reference, which works because this coroutine's frame keeps it
  // until the await is over.
  auto ran = co_await run_blocking([&chooser] { return run_command_unchecked(chooser); });
  if (!ran) {
    // Only a missing zenity leads to the proposed name in the downloads folder, without a
    // question; other failures to run it go to the caller.
    if (ran.error().kind() != ErrorKind::not_found) co_return fail(std::move(ran).error());
    std::error_code ec;
    fs::create_directories(folder, ec);
    co_return std::optional<fs::path>(folder / proposed_name);
  }
  // A non-zero exit status, as after Cancel, is no error: the result holds an empty optional.
  if (ran->status != 0) co_return std::optional<fs::path>();
  const auto chosen = trim(ran->out);
  if (chosen.empty()) co_return std::optional<fs::path>();
  co_return std::optional<fs::path>(fs::path(std::string(chosen)));
}

}  // namespace quorvel::desktop
