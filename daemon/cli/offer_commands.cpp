/*
 * Changes and shows what this machine offers to others: itself as an exit, subnets, USB devices
 * and fronts over HTTPS. The commands only edit and read files in the state directory; a running
 * agent notices a change by itself, so none of them needs a restart. Commands that add an offer
 * make the directory first, then write, and print success only after the write went through.
 * Subcommands that carry arguments arrive as variants, and std::visit picks the lambda for the one
 * given. The HTTPS status also needs the membership, the device key and the signed rules.
 */
#include "daemon/cli/offer_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/overload.hpp"
#include "base/private_file.hpp"
#include "daemon/agent_logging.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/front_choice.hpp"
#include "daemon/https/behind_hosts.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/https/served_fronts.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/names.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/text_forms.hpp"
#include "daemon/cli/output.hpp"
#include "daemon/offers/exit_offer.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "daemon/state_files.hpp"
#include "daemon/usb/usb_devices.hpp"
#include "daemon/usb/usb_shared.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

// Commands that change an offer make the state directory when it is missing.
Result<void> make_state_dir(const fs::path& state_dir) {
  return with_context(make_private_dir(state_dir), "creating " + state_dir.string());
}

// A name given to `serve --name` or `stop` is used without its trailing
// full stops and in small letters.
std::optional<std::string> normal_name(std::optional<std::string> name) {
  // No name stays no name, which stands for the machine's own name. Otherwise "NAS.Example."
  // becomes "nas.example", and since `serve` and `stop` both pass through here, a front is found
  // again however its name was typed.
  if (!name) return name;
  while (name->ends_with('.')) name->pop_back();
  return mesh::rules::ascii_lower(*name);
}

}  // namespace

Result<void> exit_command(const fs::path& state_dir, bool system, cmd::ExitAction action) {
  switch (action) {
    case cmd::ExitAction::offer: {
      QV_TRY(make_state_dir(state_dir));
      // False when the offer was there before. Offering twice is no error, and the lines about
      // approval are printed either way, since the earlier offer may still be waiting for an
      // admin.
      const bool now = QV_TRY(offer_exit(state_dir));
      print_out(now ? "this machine offers to be an exit; a running agent notices by itself"
                    : "this machine was offered already");
      print_out("nobody can use it before an admin approves it, on the Machines page of the app");
      print_out(fmt::format("`quorveld {}exit status` shows what became of it", system_hint(system)));
      return {};
    }
    case cmd::ExitAction::withdraw:
      // Whether there was an offer to withdraw is not looked at: the message is the same, and only
      // a failure to withdraw ends the command with an error.
      QV_TRY(withdraw_exit(state_dir));
      print_out("this machine is no longer an exit; a running agent ends its connections in a moment");
      return {};
    case cmd::ExitAction::status:
      print_out(QV_TRY(describe_exit_offer(state_dir)));
      return {};
  }
  // Each case above returns, so only a value outside the enumerators gets here. The switch has no
  // default, so a compiler can warn when a new action is left out.
  return {};
}

// Despite its name this also adds and withdraws offers; only the last lambda just prints.
Result<void> print_subnet_offers(const fs::path& state_dir, bool system, const cmd::SubnetAction& action) {
  return std::visit(
      Overload{
          [&](const cmd::SubnetOffer& offer) -> Result<void> {
            QV_TRY(make_state_dir(state_dir));
            const bool now = QV_TRY(offer_subnet(state_dir, offer.subnet));
            const std::string text = offer.subnet.to_string();
            print_out(now ? fmt::format("this machine offers {}; a running agent notices by itself", text)
                          : fmt::format("{} was offered already", text));
            print_out("nobody can use it before an admin approves it, on the Machines page of the app");
            print_out(fmt::format("`quorveld {}subnet list` shows what became of it", system_hint(system)));
            return {};
          },
          [&](const cmd::SubnetWithdraw& withdraw) -> Result<void> {
            const std::string text = withdraw.subnet.to_string();
            // Withdrawing a subnet that was not offered is an error, so a mistyped subnet is
            // noticed, while offering one twice succeeds.
            if (!QV_TRY(withdraw_subnet(state_dir, withdraw.subnet)))
              return fail(fmt::format("this machine does not offer {}", text));
            print_out(fmt::format("this machine no longer offers {}; a running agent ends its connections in a moment",
                                  text));
            return {};
          },
          [&](const cmd::SubnetList&) -> Result<void> {
            const auto offered = QV_TRY(read_subnet_list(state_dir, subnet_offers_file));
            if (offered.empty())
              print_out(fmt::format("this machine offers no network: `quorveld {}subnet offer 192.168.1.0/24`",
                                    system_hint(system)));
            for (const auto& [subnet, state] : QV_TRY(subnet_offer_states(state_dir, offered)))
              print_out(fmt::format("{:<20}  {}", subnet.to_string(), state));
            return {};
          },
      },
      action);
}

// `sys_root` is where `list` looks for the devices; sharing and unsharing touch only the file of
// shared entries, so a device can be shared while it is unplugged.
Result<void> usb_command(const fs::path& state_dir, bool system, const cmd::UsbAction& action,
                         const fs::path& sys_root) {
  const fs::path path = state_dir / usb_shared_file_name;
  return std::visit(
      Overload{
          [&](const cmd::UsbShare& share) -> Result<void> {
            auto shared = read_usb_shared(path);
            const std::string text = usb_entry_text(share.device);
            // Whole entries are compared here, not the devices they match, so an equal entry is
            // not added a second time.
            if (std::find(shared.begin(), shared.end(), share.device) != shared.end()) {
              print_out(fmt::format("{} was shared already", text));
            } else {
              // Made only now that there is something to write: sharing an entry that is already
              // listed changes nothing on disk.
              QV_TRY(make_state_dir(state_dir));
              shared.push_back(share.device);
              QV_TRY(write_usb_shared(path, shared));
              print_out(fmt::format("this machine shares {}; a running agent notices by itself", text));
            }
            print_out("only devices that an admin gives the usb permission can take it over");
            return {};
          },
          [&](const cmd::UsbUnshare& unshare) -> Result<void> {
            auto shared = read_usb_shared(path);
            const std::string text = usb_entry_text(unshare.device);
            // Removes each equal entry and returns how many there were. With none the command
            // fails before the write, and the file stays as it was.
            if (std::erase(shared, unshare.device) == 0)
              return fail(fmt::format("this machine does not share {}", text));
            QV_TRY(write_usb_shared(path, shared));
            print_out(fmt::format("this machine no longer shares {}", text));
            return {};
          },
          [&](const cmd::UsbList&) -> Result<void> {
            const auto shared = read_usb_shared(path);
            const auto devices = list_usb_devices(sys_root);
            if (devices.empty()) print_out("no USB devices are seen here (Linux only)");
            // A copy, because its state may be changed below for display.
            for (UsbDevice device : devices) {
              const bool listed = std::any_of(shared.begin(), shared.end(),
                                              [&](const auto& entry) { return usb_entry_matches(entry, device); });
              // The file says what is meant to be shared and the device's state what was found on
              // the system. An entry turns only NotShared into Shared; a device in another state
              // keeps it, as that state says more than the file does.
              if (listed && std::holds_alternative<share_state::NotShared>(device.state))
                device.state = share_state::Shared{};
              print_out(escape_controls(usb_device_line(device)));
            }
            // Lists the entries themselves, so a share whose device is not plugged in can still be
            // seen and taken away.
            if (shared.empty()) {
              print_out(fmt::format("nothing is shared: `quorveld {}usb share 0403:6001`", system_hint(system)));
            } else {
              std::vector<std::string> texts;
              for (const auto& entry : shared) texts.push_back(usb_entry_text(entry));
              print_out("shared: " + join_texts(texts));
            }
            return {};
          },
      },
      action);
}

// Handles the HTTPS subcommands that change something. An action without a lambda of its own falls
// to the generic one at the end and fails with the text in `unserved`; a new alternative of the
// variant therefore compiles without one and ends up there too.
Result<void> https_serve_command(const fs::path& state_dir, bool system, const cmd::HttpsAction& action,
                                 std::string_view unserved) {
  return std::visit(
      Overload{
          [&](const cmd::HttpsServe& serve) -> Result<void> {
            proto::Front front;
            front.name = normal_name(serve.name);
            front.to = serve.to;
            front.host = serve.host;
            QV_TRY(make_state_dir(state_dir));
            // True when a front was there already and this one took its place; only the wording of
            // the message depends on it.
            const bool replaced = QV_TRY(add_front(state_dir, front));
            print_out(fmt::format("this machine {} {} over HTTPS; a running agent takes it within seconds",
                                  replaced ? "now serves" : "serves", describe_front(front)));
            print_out(fmt::format(
                "devices reach it where a rule allows port 443 on this machine; `quorveld {}https` shows how it goes",
                system_hint(system)));
            return {};
          },
          [&](const cmd::HttpsStop& stop) -> Result<void> {
            const auto name = normal_name(stop.name);
            if (!QV_TRY(remove_front(state_dir, name)))
              return fail(fmt::format("this machine serves nothing under {}", name ? *name : "its own name"));
            print_out("stopped; a running agent takes it within seconds");
            return {};
          },
          [&](const cmd::HttpsAsk& ask) -> Result<void> {
            // Read before anything is made or stored, so a wrong path leaves the state directory
            // untouched.
            auto request = read_text_file(ask.csr);
            if (!request) return fail(Error(request.error().text()).context("reading " + ask.csr));
            QV_TRY(make_state_dir(state_dir));
            // The path returned is where the certificate will be put; at this point only the
            // request is stored, and an admin's device has yet to sign it.
            const fs::path certificate = QV_TRY(https::add_behind_request(state_dir, ask.name, *request));
            print_out(fmt::format("asked for {}; a running agent sends the request, and an admin's device signs it "
                                  "when its app runs",
                                  ask.name));
            print_out("the certificate will be in " + certificate.string());
            return {};
          },
          [&](const cmd::HttpsForget& forget) -> Result<void> {
            QV_TRY(https::remove_behind_request(state_dir, forget.name));
            print_out(fmt::format("this machine no longer asks for {}", forget.name));
            return {};
          },
          [&](const cmd::HttpsTrust& trust) -> Result<void> {
            // The file's presence is the whole choice: print_https_status looks for the same path,
            // so the two must change together.
            const fs::path marker = state_dir / "https" / std::string(mesh::https::trust_choice_file);
            if (trust.on) {
              QV_TRY(make_state_dir(state_dir));
              // The marker lies inside this folder, and the folder inside the state directory,
              // hence the order of the three steps.
              QV_TRY(https::make_https_folder(state_dir));
              QV_TRY(write_state_file(marker, ""));
              print_out("this computer trusts the network's authorities while the agent runs, for the network's names "
                        "only");
            } else {
              std::error_code ec;
              // A marker that is not there sets no error, so turning trust off twice succeeds;
              // only a removal that really failed is reported.
              fs::remove(marker, ec);
              if (ec) return fail(Error::from_errno(ec.value()).context("removing the choice"));
              print_out("this computer no longer trusts the network's authorities through the agent");
            }
            return {};
          },
          [&](const cmd::HttpsAdmins& admins) -> Result<void> {
            QV_TRY(make_state_dir(state_dir));
            // Both answers are stored, so the directory is made for `off` as well, unlike the
            // trust choice above, where `off` only removes a file.
            QV_TRY(set_admins_choose(state_dir, admins.on));
            print_out(admins.on ? "the network's admins may choose what this machine serves over HTTPS: a port here, "
                                  "or an address behind it that it offers and an admin approved"
                                : "only this machine's administrator chooses what it serves over HTTPS; admins' "
                                  "choices stop");
            return {};
          },
          [&](const auto&) -> Result<void> { return fail(std::string(unserved)); },
      },
      action);
}

// Goes through what HTTPS needs in order: a membership, signed rules, HTTPS turned on in them. The
// first one missing is explained in a line and the command ends with success; only something that
// cannot be read or parsed is an error.
Result<void> print_https_status(const fs::path& state_dir, bool system) {
  const std::string hint(system_hint(system));
  auto membership = mesh::load_membership(state_dir);
  if (!membership) return fail(std::move(membership).error());
  if (!*membership) {
    print_out("this machine is not in a network");
    return {};
  }
  const auto& member = **membership;
  auto key = crypto::load_device_key(state_dir);
  if (!key) return fail(std::move(key).error());
  auto control = crypto::parse_endpoint_id(member.control);
  if (!control) return fail(std::move(control).error());
  // The keeper is looked up by this machine's key, the network's id with its control plane, and
  // the state directory, so all three have to be known before the rules can be read.
  auto keeper =
      mesh::rules::shared_keeper(key->public_key(), mesh::rules_network_id(member.network, *control), state_dir);
  const auto held = mesh::rules::keeper_rules(*keeper);
  if (!held) {
    print_out(mesh::https::needs_signed_rules);
    return {};
  }
  // A reference into `held`, which therefore has to live until the last use of the rules below.
  const auto& rules = held->document;
  if (!rules.https.on) {
    print_out("HTTPS is off in this network: an admin turns it on in the HTTPS section of the app's Network page");
    return {};
  }
  // Read once, so that the names and the certificate are judged at the same moment.
  const std::uint64_t now_ms = mesh::rules::unix_now_ms();
  std::string names;
  for (const auto& n : mesh::https::machine_certificate_names(rules, key->public_key(), now_ms))
    names += (names.empty() ? "" : ", ") + n;
  print_out("names: " + names);
  std::error_code ec;
  // An error while looking counts as no marker, and the status then says that the authorities are
  // not trusted.
  if (fs::exists(state_dir / "https" / std::string(mesh::https::trust_choice_file), ec)) {
    print_out(fmt::format("this computer trusts the network's authorities while the agent runs (`quorveld {}https "
                          "trust off`)",
                          hint));
  } else {
    print_out(fmt::format(
        "this computer does not trust the network's authorities through the agent (`quorveld {}https trust on`)",
        hint));
  }
  const auto state = https::read_machine_certificate(state_dir, rules, now_ms);
  if (!state.certificate) {
    print_out("no certificate yet; a running agent asks for one, and an admin's device signs it when its app runs");
  } else {
    print_out("certificate: " + state.certificate->certificate.string());
    print_out("key:         " + state.certificate->key.string());
    // What was read has no path for this file, so it is built from the folder of the key; the file
    // name has to agree with the one the certificate is stored under.
    print_out("both:        " + (state.certificate->key.parent_path() / "machine.pem").string());
    // Zero means that no end is known and gives an empty text. Otherwise the first 10 characters
    // are kept, the length of a date written as year, month and day.
    const std::string until =
        state.certificate->until_ms ? proto::format_utc_ms(state.certificate->until_ms).substr(0, 10) : std::string();
    // The 30 is only printed: changing it here does not move the renewal. A certificate that is no
    // longer valid is still shown with its files, so that programs using them can be found.
    print_out(fmt::format("{} until {}; renewed by itself from {} days before",
                          state.valid ? "valid" : "not trusted by the network any more", until, 30));
    print_out("programs that read the files only when they start need a restart after a renewal");
  }
  // A host without an end date has no certificate yet: its request is still waiting to be signed.
  for (const auto& [name, until] : state.behind)
    print_out(fmt::format("behind this machine: {}, {}", name,
                          until ? "until " + proto::format_utc_ms(*until).substr(0, 10) : std::string("waiting")));
  if (state.behind.empty())
    print_out(fmt::format("for a host behind this machine: `quorveld {}https ask nas.{} --csr nas.csr`", hint,
                          mesh::https::network_domain(rules)));
  // An error here comes after the lines above were printed, so the command can show most of the
  // status and still fail.
  auto serving = https::describe_https_serving(state_dir, hint);
  if (!serving) return fail(std::move(serving).error());
  // Written as it stands: fputs adds no line end, so the text has to bring its own.
  std::fputs(serving->c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvel::daemon
