/*
 * Serves requests to list this machine's USB devices or to take one over and relay its bytes.
 * accept admits the connection, reads one request and passes it to a UsbRequestHandler that lives
 * as long as the request. Handlers share one UsbTaken set, whose mutex guards both the set and its
 * mirror file; a UsbClaim holds a bus ID there from before the device is bound until after it is
 * given back. That order lets the constructor of UsbService find, after a kill, what was still
 * bound. Blocking device work goes to a pool through run_blocking, apart from that constructor's.
 */
#include "daemon/usb/usb_service.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/list_file.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/first_request.hpp"
#include "daemon/run/trust_state.hpp"
#include "daemon/usb/usb_shared.hpp"
#include "daemon/usb/usb_takeover.hpp"
#include "mesh/forward_pump.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto request_limit = 30s;
// Bounds the peer's text before it is looked up, audited and sent back in a message.
constexpr std::size_t max_busid_chars = 31;
constexpr std::string_view no_usb_permission =
    "this device may not use the USB devices of this machine; an admin can allow it with the usb permission";

const Logger& log() {
  static const Logger l = log_for("quorveld::usb");
  return l;
}

std::string peer_text(const proto::EndpointId& peer) { return crypto::format_endpoint_id(peer); }

// "0403:6001", or "0403:6001 Example Labs USB UART".
std::string device_label(const UsbDevice& device) {
  const auto ids = usb_ids_text(device);
  const auto name = usb_device_name(device);
  return name == ids ? ids : ids + " " + name;
}

// Indexed by the number of a UsbSpeed, so the order must match that enum: High is 3 and gives
// "High".
constexpr std::string_view speed_names[] = {"Unknown", "Low", "Full", "High", "Wireless", "Super", "SuperPlus"};

// The result tells whether the answer was sent, not whether the request was granted; a refusal
// that reaches the peer counts as handled.
Task<Result<void>> decline(p2p::QuicSendStream& send, std::string text) {
  const UsbAnswer answer{usb_answer::Declined{std::move(text)}};
  co_return co_await send_last_answer(send, answer);
}

const std::vector<std::string> taken_file_header{
    "USB devices that quorveld may have bound to usbip-host; it gives them back when it starts."};

// Writes the set to `usb-taken`, under the set's lock.
void mirror(const UsbTaken& taken) {
  // Without a state folder the set lives in memory only. A failed write is logged and does not
  // stop the caller, so the file may then lag behind the set.
  if (!taken.file) return;
  const std::vector<std::string> busids(taken.busids.begin(), taken.busids.end());
  if (auto written = write_list_file(*taken.file, taken_file_header, busids); !written)
    log().warn("could not write {}: {}", taken.file->string(), written.error().text());
}

// The claim of one bus ID, given back with this.
class UsbClaim {
 public:
  // Does not insert the ID itself: take() does so first, and an instance made another way would
  // erase a claim that it does not own.
  UsbClaim(std::shared_ptr<UsbTaken> taken, std::string busid) : taken_(std::move(taken)), busid_(std::move(busid)) {}
  // A copy would erase the ID when it is destroyed, while the first claim still counts on it.
  UsbClaim(const UsbClaim&) = delete;
  UsbClaim& operator=(const UsbClaim&) = delete;
  // Runs on every way out of the handler's take(), so early returns need no cleanup of the set.
  ~UsbClaim() {
    std::lock_guard lock(taken_->mutex);
    taken_->busids.erase(busid_);
    mirror(*taken_);
  }
  // Null when the bus ID is already claimed. Test and insertion are one step under the lock, so of
  // two peers asking at once one wins. The file is written before the caller binds the device, so
  // that a kill in between leaves a spare entry and not a forgotten device.
  static std::unique_ptr<UsbClaim> take(const std::shared_ptr<UsbTaken>& taken, const std::string& busid) {
    std::lock_guard lock(taken->mutex);
    if (!taken->busids.insert(busid).second) return nullptr;
    mirror(*taken);
    return std::make_unique<UsbClaim>(taken, busid);
  }

 private:
  std::shared_ptr<UsbTaken> taken_;
  std::string busid_;
};

// Takes the check by value, so that the coroutine's frame owns it while it waits.
Task<void> until_revoked(PermissionCheck check) { co_await wait_permission_lost(std::move(check)); }

// The device's bytes both ways between the stream and its socket; `clean`
// tells how the relay ended.
Task<void> relay_into(bool& clean, p2p::QuicRecvStream& recv, p2p::QuicSendStream& send,
                      boost::asio::ip::tcp::socket& socket, std::atomic<std::uint64_t>& received,
                      std::atomic<std::uint64_t>& sent) {
  // The outcome leaves through a reference because the race only tells which side ended first. The
  // flag, the counters and the socket belong to the caller and must outlive this task.
  clean = co_await mesh::pump_forward_bytes(recv, send, socket, received, sent);
}

// Answers one peer's request. It refers to the agent held by UsbService, so the service must
// outlive the handler; the set of taken devices is shared ownership.
class UsbRequestHandler {
 public:
  UsbRequestHandler(const Agent& agent, std::shared_ptr<UsbTaken> taken, proto::EndpointId peer)
      : agent_(agent), taken_(std::move(taken)), peer_(peer) {}

  // The machine's devices, with what the owner shares and what is taken now.
  Task<std::vector<UsbDevice>> describe() {
    // Copied, so that the work on the pool does not reach into the handler.
    const fs::path root = agent_.sysfs;
    std::vector<UsbDevice> devices;
    try {
      auto listing = [root] { return list_usb_devices(root); };
      devices = co_await run_blocking(std::move(listing));
    } catch (...) {
      // A listing that throws becomes an empty one: list() then answers with no devices and take()
      // says that the device does not exist.
      devices.clear();
    }
    // Read anew for each request, so a change to the owner's list counts from the next one.
    // Without a state folder nothing is shared.
    const auto shared = agent_.state_dir ? read_usb_shared(*agent_.state_dir / usb_shared_file_name)
                                         : std::vector<SharedUsbEntry>{};
    std::set<std::string> taken;
    {
      // The lock covers just this copy; the result is a snapshot, which take() must not rely on
      // alone.
      std::lock_guard lock(taken_->mutex);
      taken = taken_->busids;
    }
    for (auto& device : devices) {
      // A claim overrides what sysfs said. Otherwise only NotShared can turn into Shared: a hub
      // whose IDs the owner has listed stays Unshareable.
      if (taken.count(device.busid)) {
        device.state = share_state::InUse{};
      } else if (std::holds_alternative<share_state::NotShared>(device.state) &&
                 std::any_of(shared.begin(), shared.end(),
                             [&](const SharedUsbEntry& entry) { return usb_entry_matches(entry, device); })) {
        device.state = share_state::Shared{};
      }
    }
    co_return devices;
  }

  Task<Result<void>> list(p2p::QuicSendStream& send) {
    if (!may_use_usb()) {
      // A refused listing leaves an audit record; a granted one leaves none here.
      append_audit_record(*agent_.audit, peer_, proto::audit_event::Denied{proto::Permission::Usb, "list USB devices"});
      std::string text(no_usb_permission);
      co_return co_await decline(send, std::move(text));
    }
    auto devices = co_await describe();
    const UsbAnswer answer{usb_answer::Devices{std::move(devices)}};
    co_return co_await send_last_answer(send, answer);
  }

  // Checks run from cheap to costly: permission, presence, share state, claim, then the takeover
  // itself. Once the device is bound, the coroutine stays here for the whole relay and returns
  // after the device has gone back.
  Task<Result<void>> take(p2p::QuicBiStream& stream, std::string requested) {
    std::string busid = requested;
    if (busid.size() > max_busid_chars) busid.resize(max_busid_chars);
    // The empty label for the audit record when no device has been found to describe.
    const std::string nothing;
    if (!may_use_usb()) {
      const std::string why = "no rule allows it";
      std::string text(no_usb_permission);
      co_return co_await refused(*stream.send, busid, nothing, why, std::move(text));
    }
    const auto devices = co_await describe();
    const auto found =
        std::find_if(devices.begin(), devices.end(), [&](const UsbDevice& d) { return d.busid == busid; });
    if (found == devices.end()) {
      const std::string text = "this machine has no USB device " + busid;
      const std::string why = "no such USB device";
      co_return co_await refused(*stream.send, busid, nothing, why, text);
    }
    const UsbDevice device = *found;
    const std::string label = device_label(device);
    const std::string in_use = fmt::format("{} ({}) is in use by another device", busid, label);
    // Stays empty only for Shared, the one state that may go on.
    std::optional<std::string> message;
    if (std::holds_alternative<share_state::NotShared>(device.state)) {
      message = fmt::format("{} ({}) is not shared; the machine's owner can share it with: quorveld usb share {}",
                            busid, label, usb_ids_text(device));
    } else if (const auto* no = std::get_if<share_state::Unshareable>(&device.state)) {
      message = fmt::format("{} ({}) cannot be shared: {}", busid, label, no->reason);
    } else if (std::holds_alternative<share_state::InUse>(device.state)) {
      message = in_use;
    }
    if (message) co_return co_await refused(*stream.send, busid, label, *message, *message);
    // Decides between peers that both saw Shared in their snapshots; the loser gets the same "in
    // use" text as if describe() had shown it. The claim is declared before the give-back, so it
    // is released after it.
    auto claim = UsbClaim::take(taken_, busid);
    if (!claim) co_return co_await refused(*stream.send, busid, label, in_use, in_use);

    const fs::path root = agent_.sysfs;
    auto sharing = [root, busid] { return share_usb_device(root, busid); };
    auto shared = co_await run_blocking(std::move(sharing));
    if (!shared) {
      const std::string text = fmt::format("{} ({}) could not be taken over: {}", busid, label, shared.error().text());
      audit_import(busid, label, proto::outcome::Failed{text});
      co_return co_await decline(*stream.send, text);
    }
    // Owns the duty to return the device: destroying it hands the device back.
    auto give_back = std::move(shared->give_back);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::ip::tcp::socket socket(executor);
    boost::system::error_code assigned;
    socket.assign(boost::asio::ip::tcp::v4(), shared->socket, assigned);
    // When assign fails, the socket object has not taken the descriptor, so it is closed by hand;
    // after success the object owns it.
    if (assigned) {
      ::close(shared->socket);
      const std::string text = fmt::format("{} ({}) could not be taken over: {}", busid, label, assigned.message());
      audit_import(busid, label, proto::outcome::Failed{text});
      give_back.reset();
      co_return co_await decline(*stream.send, text);
    }

    audit_import(busid, label,
                 proto::outcome::Ok{fmt::format("{} speed", speed_names[static_cast<int>(device.speed)])});
    log().info("usb device taken over peer={} busid={} device={}", peer_text(peer_), busid, label);
    UsbDevice held = device;
    const UsbAnswer taken_answer{usb_answer::Taken{std::move(held)}};
    // Must be sent before the relay starts, since from then on the stream carries raw device bytes
    // and no frames.
    auto written = co_await proto::send_frame(*stream.send, taken_answer);
    if (!written) {
      // The socket is closed before the device is given back, here and after the relay.
      socket.close(assigned);
      co_await give_back_on_pool(std::move(give_back));
      co_return fail(written.error().to_error());
    }

    std::atomic<std::uint64_t> received{0}, sent{0};
    std::string reason;
    {
      // The relay races a watch on the permission, so that losing it ends a running relay and not
      // just later requests.
      PermissionCheck check{agent_.trust, peer_, proto::Permission::Usb};
      auto lost = until_revoked(std::move(check));
      bool clean = false;
      auto relay = relay_into(clean, *stream.recv, *stream.send, socket, received, sent);
      const bool relay_ended = co_await detail::race_first(std::move(relay), std::move(lost));
      // When the watch wins, the flag is not looked at. When the relay wins, true gives "closed"
      // and false "the connection broke".
      reason = !relay_ended ? "revoked" : clean ? "closed" : "the connection broke";
    }
    socket.close(assigned);
    log().info("usb device given back peer={} busid={} reason={}", peer_text(peer_), busid, reason);
    co_await give_back_on_pool(std::move(give_back));
    // Written after the give-back, with the final byte counts. A broken connection is still a
    // success to accept(), as its reason is recorded here.
    append_audit_record(*agent_.audit, peer_,
                        proto::audit_event::UsbRelease{busid, received.load(), sent.load(), reason});
    co_return Result<void>{};
  }

 private:
  bool may_use_usb() const { return has_permission(PermissionCheck{agent_.trust, peer_, proto::Permission::Usb}); }

  void audit_import(const std::string& busid, const std::string& label, proto::Outcome outcome) {
    append_audit_record(*agent_.audit, peer_, proto::audit_event::UsbImport{busid, label, std::move(outcome)});
  }

  // The audit reason and the peer's text are separate: without permission the record says "no rule
  // allows it", while the peer is told how to get it.
  Task<Result<void>> refused(p2p::QuicSendStream& send, const std::string& busid, const std::string& label,
                             const std::string& why, std::string text) {
    audit_import(busid, label, proto::outcome::Refused{why});
    co_return co_await decline(send, std::move(text));
  }

  // The destructor does blocking sysfs writes, so the delete runs on the pool. After release() the
  // lambda is the sole owner and must run exactly once.
  static Task<void> give_back_on_pool(std::unique_ptr<UsbGiveBack> give_back) {
    UsbGiveBack* held = give_back.release();
    auto giving_back = [held] { delete held; };
    co_await run_blocking(std::move(giving_back));
  }

  const Agent& agent_;
  std::shared_ptr<UsbTaken> taken_;
  proto::EndpointId peer_;
};

}  // namespace

UsbService::UsbService(Agent agent) : agent_(std::move(agent)), taken_(std::make_shared<UsbTaken>()) {
  if (!agent_.state_dir) return;
  // Set before the early return below, so that later claims are mirrored even when nothing was
  // left over.
  taken_->file = *agent_.state_dir / usb_taken_file_name;
  auto left = read_list_file(*taken_->file);
  if (!left || left->empty()) return;
  for (const auto& busid : *left) {
    // A line that is not a bus ID is skipped. For the others, the object in the inner braces gives
    // the device back as it is destroyed at the closing brace.
    if (!is_bus_id(busid)) continue;
    { UsbGiveBack give_back(agent_.sysfs, busid); }
    log().info("usb device given back after a restart busid={}", busid);
  }
  // The set is still empty, so this clears the file. It comes after the loop so that a kill
  // halfway keeps the list for the next start. No lock is taken, as nothing else can reach the set
  // yet.
  mirror(*taken_);
}

Task<void> UsbService::accept(std::shared_ptr<p2p::Connection> conn) {
  // The guard is kept in this frame until the coroutine ends, so it spans a whole relay.
  auto guard = co_await admit_connection(agent_, conn);
  if (!guard) co_return;
  const proto::EndpointId peer = conn->remote_id();
  auto read =
      co_await first_request<UsbRequest>(conn, max_usb_request_bytes, request_limit, log(), "usb request failed");
  if (!read) co_return;
  UsbRequestHandler handler(agent_, taken_, peer);
  Result<void> handled;
  if (auto* take = std::get_if<usb_request::TakeDevice>(&read->request)) {
    handled = co_await handler.take(read->stream, take->busid);
  } else {
    handled = co_await handler.list(*read->stream.send);
  }
  // Refusals do not show up here, only failures such as an answer that could not be sent.
  if (!handled) log().info("usb: {} peer={}", handled.error().text(), peer_text(peer));
  conn->close(0, "done");
}

}  // namespace quorvel::daemon
