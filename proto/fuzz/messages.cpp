// Arbitrary bodies for every top-level decoder of the protocol messages. The
// first input byte picks the decoder (modulo their number), the rest is the
// frame body. Nothing may crash; whatever decodes must encode, and that
// encoding must decode to an equal value that encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/agent.hpp"
#include "proto/body.hpp"
#include "proto/console.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/control_stream.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"
#include "proto/network_overview.hpp"
#include "proto/serial.hpp"
#include "proto/shell.hpp"
#include "proto/upgrade.hpp"

using namespace quorvel::proto;

namespace {

template <class T>
void check(std::span<const std::uint8_t> body) {
  auto value = decode_body<T>(body);
  if (!value) return;
  const std::vector<std::uint8_t> bytes = encode_body(*value);
  auto again = decode_body<T>(bytes);
  if (!again) std::abort();
  if (!(*again == *value)) std::abort();
  if (encode_body(*again) != bytes) std::abort();
}

void check_watch_event(std::span<const std::uint8_t> body) {
  auto read = read_watch_event(body);
  if (read && *read) {
    const auto bytes = encode_body(**read);
    auto again = read_watch_event(bytes);
    if (!again || !*again || !(**again == **read)) std::abort();
  }
}

using Check = void (*)(std::span<const std::uint8_t>);

constexpr Check checks[] = {
    check<ControlRequest>,    check<ControlAnswer>,   check_watch_event,         check<StreamReport>,
    check<BrowserReply>,      check<NetworkRequest>,  check<PortRulesAnswer>,    check<PortsWatchAnswer>,
    check<MapAnswer>,         check<AgentRequestFrame>, check<AgentAnswer>,      check<ConsoleRequest>,
    check<ConsoleAnswer>,     check<ShellInput>,      check<ShellOutput>,        check<UpgradeQuestion>,
    check<UpgradeAnswer>,     check<DeviceRequest>,   check<DeviceAnswer>,       check<SerialCommand>,
    check<Overview>,          check<Device>,          check<NetworkSettings>,    check<run_as::Overview>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof(checks) / sizeof(checks[0]);
  checks[data[0] % count](std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
