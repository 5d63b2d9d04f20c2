#include "proto/control_stream.hpp"

#include "proto/frame.hpp"

namespace quorvel::proto {

Decoded<std::optional<WatchEvent>> read_watch_event(std::span<const std::uint8_t> body) {
  auto event = decode_control_stream_message(body);
  if (event) return std::optional<WatchEvent>(std::move(*event));
  if (is_newer_kind(body, first_watch_event_kinds)) return std::optional<WatchEvent>{};
  return quorvel::unexpected<DecodeError>(event.error());
}

std::string join_copy_advice(DeviceKind kind, std::string_view name, std::string_view network) {
  // The copy keeps the key while it keeps the folder, and a join in that
  // folder would join with the key again; a leave would take the device
  // that the other computer runs out of the network.
  std::string out = "one of the two computers runs a copy of the other's state folder (a cloned disk or VM image), "
                    "and the one served first is not always the original: keep the computer that should be " +
                    std::string(name);
  if (kind == DeviceKind::Agent)
    return out + " and join the other one as a machine of its own: on it, stop quorveld, move its state folder away "
                 "and run quorveld join with a new ticket of quorvel-control key create " +
           std::string(network) + " --agent";
  return out + " and join the other one as a device of its own: on it, quit the app, move its state folder away and "
               "sign in again";
}

Decoded<WatchEvent> decode_control_stream_message(std::span<const std::uint8_t> body) {
  return decode_body<WatchEvent>(body);
}

}  // namespace quorvel::proto
