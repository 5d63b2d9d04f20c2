// Decodes arbitrary bytes as a few composite records (nested enumerations,
// lists, optionals, pointers, catch-alls, lenient tails). Whatever decodes must
// encode, decode again to an equal value, and encode to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/body.hpp"

namespace {

using namespace quorvel::proto;
using Id = std::array<std::uint8_t, 32>;

// Role has no catch-all, so a number past Member does not decode, while in State it reads as
// Unknown.
QV_ENUM(Role, Admin, Member)
QV_ENUM_CATCH_ALL(State, Open, Closed, Unknown)

struct Ping {
  QV_RECORD(Ping)
};
struct Refused {
  std::string text;
  QV_TUPLE(Refused, text)
};
struct Relayed {
  std::string relay;
  std::optional<SocketAddr> at;
  QV_RECORD(Relayed, relay, at)
};
struct Unknown {
  QV_CATCH_ALL(Unknown)
};
using Way = std::variant<Ping, Relayed, Unknown>;

struct Device {
  Id id{};
  std::string name;
  Role role = Role::Admin;
  std::optional<std::uint64_t> last_seen_ms;
  std::vector<std::string> tags;
  std::uint8_t access = 0;
  std::vector<IpAddr> addrs;
  QV_RECORD(Device, id, name, role, last_seen_ms, tags, access, addrs)
};

struct Seal {
  std::uint64_t number = 0;
  std::vector<std::uint8_t> sig;
  QV_RECORD(Seal, number, sig)
};
struct Trust {
  std::vector<std::uint8_t> document;
  std::vector<std::pair<Id, std::uint64_t>> checked;
  std::vector<Seal> seals;
  bool sealing = false;
  std::vector<Device> bindings;
  QV_RECORD(Trust, document, checked, seals, sealing, bindings)
  QV_LENIENT_FROM(2)
};

struct Settings {
  bool approve = false;
  std::uint32_t keep_days = 0;
  std::pair<bool, bool> reports{true, true};
  std::optional<State> state;
  QV_RECORD(Settings, approve, keep_days, reports, state)
  QV_LENIENT_FROM(1)
};

// AsAccount holds a Request and Request can hold an AsAccount, so the type must be declared ahead
// and kept behind a pointer; by value it would contain itself.
struct Request;
struct AsAccount {
  std::string account;
  std::unique_ptr<Request> inner;
  QV_RECORD(AsAccount, account, inner)
};
struct Numbers {
  std::int16_t a = 0;
  std::int32_t b = 0;
  std::int64_t c = 0;
  std::uint16_t d = 0;
  std::array<std::uint32_t, 2> e{};
  QV_TUPLE(Numbers, a, b, c, d, e)
};
struct Request {
  std::variant<Ping, AsAccount, Refused, Numbers, Device> kind;
  QV_RECORD(Request, kind)
};

using Answer = std::variant<Ping, Refused, std::vector<Device>, Trust, Settings, std::vector<Way>,
                            std::shared_ptr<const Request>, std::tuple<State, std::optional<Way>, SocketAddr>>;

// Input that does not decode is a normal outcome and ends the check. The two encodings are
// compared with each other and not with the input, which may differ from them, for example by
// bytes left over after the message.
template <class T>
void check(std::span<const std::uint8_t> input) {
  auto first = decode_body<T>(input);
  if (!first) return;
  auto bytes = encode_body(*first);
  auto second = decode_body<T>(bytes);
  // The failed decode is tested first because the later operands dereference second. deep_equal is
  // needed since Request holds a unique_ptr, whose own == compares addresses.
  if (!second || !deep_equal(*second, *first) || encode_body(*second) != bytes) std::abort();
}

}  // namespace

// The first byte picks the type: 6 % 4 is 2, so Request. Empty input must return first, as it has
// no data[0] and size - 1 would wrap; a single byte gives an empty body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check<Answer>(input);
      break;
    case 1:
      check<Trust>(input);
      break;
    case 2:
      check<Request>(input);
      break;
    default:
      check<Settings>(input);
      break;
  }
  return 0;
}
