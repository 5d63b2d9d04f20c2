#include "daemon/cli/join_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <iterator>

#include "base/clock.hpp"
#include "base/quoted_text.hpp"
#include "base/shell_word.hpp"
#include "base/text.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/cli/output.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "mesh/device_info.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/node.hpp"

namespace quorvel::daemon {

namespace fs = std::filesystem;

namespace {

// Each connection to the control plane of a join gets this long.
constexpr auto join_connect_limit = std::chrono::seconds(30);
constexpr std::string_view join_key_prefix = "qvk-";

// "-" stands for the text on standard input, blanks around it removed.
Result<std::string> from_stdin_if_dash(const std::string& value) {
  if (value != "-") return value;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return fail("reading the ticket from standard input failed");
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail("standard input holds no ticket");
  return std::string(trimmed);
}

}  // namespace

Result<proto::JoinTicket> parse_join_args(const std::string& ticket, const std::optional<std::string>& key) {
  if (!key) return mesh::decode_join_ticket(ticket);
  proto::JoinTicket out;
  out.control = QV_TRY(crypto::parse_endpoint_id(std::string(trim(ticket))));
  const std::string_view k = trim(*key);
  if (!k.starts_with(join_key_prefix)) return fail("expected a join key (qvk-…) after the control plane ID");
  out.key = std::string(k);
  return out;
}

Task<Result<void>> join_command(std::filesystem::path state_dir, cmd::Join join, bool system, bool folder_there) {
  auto ticket_text = from_stdin_if_dash(join.ticket);
  if (!ticket_text) co_return fail(std::move(ticket_text).error());
  std::optional<std::string> key_text;
  if (join.key) {
    auto read = from_stdin_if_dash(*join.key);
    if (!read) co_return fail(std::move(read).error());
    key_text = std::move(*read);
  }
  auto ticket = parse_join_args(*ticket_text, key_text);
  if (!ticket) co_return fail(std::move(ticket).error());
  if (auto refused = mesh::not_a_join_key(ticket->key)) co_return fail(std::move(*refused));
  // A machine without a key yet joins with a new one, kept in the folder
  // before the control plane hears of it: a machine enrolled under a key
  // that it could not keep (a full disk) could never join again with the
  // same ticket, and would stay listed with nothing behind it. A refused
  // join takes the new key, and the folder made for it, away again.
  std::error_code ignored;
  auto own_key = crypto::own_device_key(state_dir);
  if (!own_key) co_return fail(std::move(own_key).error());
  bool new_key = !own_key->has_value();
  auto key = new_key ? crypto::SecretKey::try_generate() : Result<crypto::SecretKey>(std::move(**own_key));
  if (!key) co_return fail(std::move(key).error());
  // Only where the control plane surely enrolled nothing: a join whose
  // answer was lost may have enrolled the machine under the new key.
  auto forget_new_key = [&] {
    if (!new_key) return;
    fs::remove(state_dir / crypto::device_key_file_name, ignored);
    if (!folder_there) fs::remove(state_dir, ignored);
  };
  if (new_key) {
    auto kept = crypto::keep_device_key(state_dir, *key);
    if (!kept) {
      forget_new_key();
      co_return fail(std::move(kept).error().context(
          fmt::format("this machine's device key could not be saved in {}, so it did not join", state_dir.string())));
    }
    // Another process made the folder's key meanwhile: the machine joins
    // with that one, which is that process's to keep, whatever the answer.
    if (kept->public_key() != key->public_key()) new_key = false;
    key = std::move(*kept);
  }

  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> protocols;
  auto node = co_await mesh::node_with_relays(executor, std::move(protocols), ticket->relays, *key);
  if (!node) {
    forget_new_key();
    co_return fail(std::move(node).error());
  }
  const auto endpoint = node->endpoint;

  Result<mesh::JoinedNetwork> joined = fail("not joined");
  proto::DeviceInfo info = mesh::local_device_info();
  // As a machine: the control plane refuses a key for a person's device
  // before it enrols or spends anything.
  auto answer = co_await mesh::ticket_join(real_clock(), *endpoint, *ticket, std::move(info), join_connect_limit,
                                           true);
  if (!answer) {
    if (answer.error().refused || mesh::control_refusal(answer.error().error)) forget_new_key();
    joined = fail(std::move(answer).error().error);
  } else if (answer->device.kind != proto::DeviceKind::Agent) {
    // A control plane that does not know the machine's wish enrols what the
    // key says; a machine that went on as a person's device would answer to
    // that person's rules. Its key is that device's, not the machine's.
    forget_new_key();
    joined = fail(fmt::format("{} (an admin can remove {}, which it enrolled)", proto::person_key_for_machine_text,
                              escape_controls(answer->device.name)));
  } else {
    const mesh::TicketControl control{ticket->control, ticket->control_addrs, ticket->trust};
    proto::ControlAnswer control_answer(std::move(*answer));
    joined = co_await mesh::join_network(std::move(control_answer), control, state_dir, endpoint, join_connect_limit);
  }
  // The endpoint closes before anything is reported, also after a failure.
  co_await endpoint->close();
  if (!joined) co_return fail(std::move(joined).error());

  // The control plane answers with the network's id, which names nothing
  // people know; its name comes with signed rules.
  if (joined->name)
    print_out(fmt::format("joined network {} as {}", quoted_text(*joined->name), escape_controls(joined->device.name)));
  else
    print_out(fmt::format("joined the network as {}", escape_controls(joined->device.name)));
  if (joined->device.status == proto::DeviceStatus::Pending)
    print_out(fmt::format("an admin has to say yes to this machine: on the Machines page of the app, or with "
                          "`quorvel-control approve {} {}` on the control plane's computer",
                          joined->name ? shell_word(*joined->name) : std::string("NETWORK"),
                          shell_word(joined->device.name)));
  const std::string hint = agent_hint(state_dir, system);
  print_out(fmt::format("start the agent with `quorveld {}run`, or keep it running with `quorveld {}service install` "
                        "(restart a running agent to apply)",
                        hint, hint));
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
