#include "proto/body.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// Counts the bytes the test binary allocates, so that tests can show that a
// hostile length costs no memory.
namespace {
std::atomic<std::size_t> allocated_bytes{0};
}
void* operator new(std::size_t n) {
  allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvel::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using EndpointId = std::array<std::uint8_t, 32>;

QV_ENUM(Role, Admin, Member)
QV_ENUM_CATCH_ALL(HalfState, Open, Closed, Unknown)

struct Ping {
  QV_RECORD(Ping)
};
struct Refused {
  std::string error;
  QV_TUPLE(Refused, error)
};
struct Relayed {
  std::string relay;
  QV_RECORD(Relayed, relay)
};
struct Unknown {
  QV_CATCH_ALL(Unknown)
};
using Answer = std::variant<Ping, Refused, Relayed>;
using Way = std::variant<Ping, Relayed, Unknown>;

struct Device {
  EndpointId id{};
  std::string name;
  Role role = Role::Member;
  std::optional<std::uint64_t> last_seen_ms;
  std::vector<std::string> tags;
  std::uint8_t access = 0;
  std::vector<SocketAddr> direct;
  QV_RECORD(Device, id, name, role, last_seen_ms, tags, access, direct)
};

// Shaped like the signed-rules state: strict fields, then a lenient tail.
struct Seal {
  std::uint64_t number = 0;
  std::vector<std::uint8_t> sig;
  QV_RECORD(Seal, number, sig)
};
struct TrustLike {
  std::vector<std::uint8_t> document;
  std::vector<std::pair<EndpointId, std::uint64_t>> checked;
  std::vector<Seal> seals;
  bool sealing = false;
  std::vector<std::string> bindings;
  QV_RECORD(TrustLike, document, checked, seals, sealing, bindings)
  QV_LENIENT_FROM(2)
};

// A lenient tail whose defaults the record names.
struct Settings {
  bool approve = false;
  std::uint32_t keep_days = 7;
  bool on = true;
  std::optional<HalfState> state;
  QV_RECORD(Settings, approve, keep_days, on, state)
  QV_LENIENT_FROM(1)
};

struct Composite {
  Answer answer;
  std::vector<Way> ways;
  std::optional<Device> device;
  std::tuple<std::int16_t, std::int32_t, std::int64_t> signed_numbers{};
  std::array<std::uint16_t, 3> ports{};
  std::unique_ptr<Device> boxed;
  std::shared_ptr<const Relayed> shared;
  std::vector<std::vector<IpAddr>> addrs;
  HalfState half = HalfState::Open;
  QV_RECORD(Composite, answer, ways, device, signed_numbers, ports, boxed, shared, addrs, half)
};

// Recursive through a list and through a pointer: only the nesting bound stops
// a crafted body from going arbitrarily deep.
struct Node {
  std::vector<Node> children;
  QV_RECORD(Node, children)
};
struct Request;
struct AsAccount {
  std::string account;
  std::unique_ptr<Request> inner;
  QV_RECORD(AsAccount, account, inner)
};
struct Request {
  std::variant<Ping, AsAccount> kind;
  QV_RECORD(Request, kind)
};

struct Ticket {
  std::string control;
  std::string key;
  QV_RECORD(Ticket, control, key)
  QV_SECRETS(key)
};
namespace other_end {
struct DeviceEnd {
  EndpointId id{};
  QV_TUPLE(DeviceEnd, id)
  QV_DISPLAY_NAME("Device")
};
}  // namespace other_end

// Of these only the first two travel; the reader fixes the others.
struct NetSettings {
  bool approve_devices = false;
  std::uint64_t max_device_age_secs = 0;
  std::uint32_t keep_activity_days = 0;
  std::pair<bool, bool> reports{true, true};
  QV_RECORD(NetSettings, approve_devices, max_device_age_secs, keep_activity_days, reports)
};
struct Permissions {
  std::uint8_t bits = 0;
  QV_TUPLE(Permissions, bits)
};
struct SettingsAnswer {
  NetSettings settings;
  Permissions access;
  QV_RECORD(SettingsAnswer, settings, access)
};

}  // namespace

template <>
struct Codec<NetSettings> {
  static void encode(Writer& w, const NetSettings& v) { encode_all(w, v.approve_devices, v.max_device_age_secs); }
  static Decoded<void> decode(Reader& r, NetSettings& v) {
    v = NetSettings{};
    return decode_all(r, v.approve_devices, v.max_device_age_secs);
  }
};

namespace {

template <class T>
Bytes enc(const T& v) {
  return encode_body(v);
}

template <class T>
DecodeErrorKind error_of(const Bytes& b) {
  auto d = decode_body<T>(b);
  EXPECT_FALSE(d.has_value());
  return d ? DecodeErrorKind::UnknownVariant : d.error().kind;
}

// ---- varints ------------------------------------------------------------------

struct VarintCase {
  int width;
  Bytes input;
  std::optional<std::uint64_t> value;  // absent: fails with `error`
  DecodeErrorKind error = DecodeErrorKind::EndOfInput;
};

Decoded<std::uint64_t> read_width(int width, const Bytes& b) {
  auto widen = [](auto d) -> Decoded<std::uint64_t> {
    if (!d) return quorvel::unexpected<DecodeError>(d.error());
    return *d;
  };
  if (width == 16) return widen(decode_body<std::uint16_t>(b));
  if (width == 32) return widen(decode_body<std::uint32_t>(b));
  return widen(decode_body<std::uint64_t>(b));
}

TEST(BodyVarint, ReadsWithinWidthLimits) {
  const Bytes nine_ff(9, 0xFF);
  auto with = [](Bytes b, std::uint8_t last) {
    b.push_back(last);
    return b;
  };
  const std::vector<VarintCase> cases = {
      {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u},
      {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {}, DecodeErrorKind::BadVarint},
      {32, {0xFF, 0xFF, 0xFF, 0xFF}, {}, DecodeErrorKind::EndOfInput},
      {32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {}, DecodeErrorKind::BadVarint},
      {16, {0xFF, 0xFF, 0x03}, 65535},
      {16, {0xFF, 0xFF, 0x04}, {}, DecodeErrorKind::BadVarint},
      {16, {0xFF, 0xFF, 0x83}, {}, DecodeErrorKind::BadVarint},
      {64, with(nine_ff, 0x01), 0xFFFFFFFFFFFFFFFFull},
      {64, with(nine_ff, 0x02), {}, DecodeErrorKind::BadVarint},
      {64, nine_ff, {}, DecodeErrorKind::EndOfInput},
      {16, {0x80, 0x00}, 0},
      {32, {0x80, 0x00}, 0},
      {64, {0x80, 0x00}, 0},
      {64, {0xAC, 0x02}, 300},
      {16, {}, {}, DecodeErrorKind::EndOfInput},
      {64, {0x80}, {}, DecodeErrorKind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " case " << testing::PrintToString(c.input));
    auto got = read_width(c.width, c.input);
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

TEST(BodyVarint, WritesShortestForms) {
  EXPECT_EQ(enc(std::uint64_t{0}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::uint64_t{127}), (Bytes{0x7F}));
  EXPECT_EQ(enc(std::uint64_t{128}), (Bytes{0x80, 0x01}));
  EXPECT_EQ(enc(std::uint16_t{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(enc(std::uint16_t{65535}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(enc(std::uint32_t{4294967295u}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  Bytes max64(9, 0xFF);
  max64.push_back(0x01);
  EXPECT_EQ(enc(std::uint64_t{0xFFFFFFFFFFFFFFFFull}), max64);
  EXPECT_EQ(enc(std::uint8_t{200}), (Bytes{200}));
}

TEST(BodyVarint, ZigzagMapsSignedValues) {
  EXPECT_EQ(enc(std::int16_t{-32768}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(enc(std::int32_t{-1}), (Bytes{0x01}));
  const std::int32_t order[] = {0, -1, 1, -2, 2};
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(enc(order[i]), (Bytes{i}));
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, INT64_MAX, std::int64_t{-300}}) {
    auto back = decode_body<std::int64_t>(enc(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  for (std::int16_t v : {std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{-2}}) {
    auto back = decode_body<std::int16_t>(enc(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
}

// ---- texts, bytes, markers -------------------------------------------------------

TEST(BodyText, EmptyIsOneByteAndUtf8IsChecked) {
  EXPECT_EQ(enc(std::string{}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::string{"ab"}), (Bytes{0x02, 'a', 'b'}));
  struct Case {
    Bytes input;
    std::optional<std::string> text;
    DecodeErrorKind error = DecodeErrorKind::BadUtf8;
  };
  const std::vector<Case> cases = {
      {{0x01, 0xFF}, {}},
      {{0x02, 0xC3, 0xA9}, "\xC3\xA9"},
      {{0x04, 0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0x02, 0xC0, 0x80}, {}},              // overlong NUL
      {{0x03, 0xED, 0xA0, 0x80}, {}},        // surrogate
      {{0x04, 0xF4, 0x90, 0x80, 0x80}, {}},  // above U+10FFFF
      {{0x01, 0xC3}, {}},                    // cut short
      {{0x03, 'a', 'b'}, {}, DecodeErrorKind::EndOfInput},
      {{0x09, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF}, {}},  // after an ASCII run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto got = decode_body<std::string>(c.input);
    if (c.text) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

TEST(BodyText, HostileLengthsAllocateNothing) {
  // A text announcing 2^40 bytes with three behind it.
  const Bytes text{0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 'a', 'b', 'c'};
  std::size_t before = allocated_bytes.load();
  EXPECT_EQ(error_of<std::string>(text), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<Bytes>(text), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(allocated_bytes.load() - before, 0u);

  // A list of 1,000,000,000 numbers with three bytes behind the count.
  const Bytes list{0x80, 0x94, 0xEB, 0xDC, 0x03, 0x01, 0x02, 0x03};
  before = allocated_bytes.load();
  EXPECT_EQ(error_of<std::vector<std::uint64_t>>(list), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<std::vector<Device>>(list), DecodeErrorKind::EndOfInput);
  EXPECT_LT(allocated_bytes.load() - before, 2048u);
}

TEST(BodyText, ListReservationIsCappedAtOneMebibyte) {
  Bytes input(2'000'000, 0x00);
  Reader r(input);
  EXPECT_EQ(r.list_reservation(1'000'000, 200), 5242u);
  EXPECT_EQ(r.list_reservation(1'000'000, 64), 16384u);
  EXPECT_EQ(r.list_reservation(1'000'000, 1), 1'000'000u);
  EXPECT_EQ(r.list_reservation(3'000'000, 1), 0u);
}

TEST(BodyMarkers, BoolsAndOptionsAreZeroOrOne) {
  EXPECT_EQ(error_of<bool>({0x02}), DecodeErrorKind::BadBool);
  EXPECT_EQ(error_of<bool>({}), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<std::optional<std::uint8_t>>({0x02, 0x05}), DecodeErrorKind::BadOption);
  EXPECT_EQ(error_of<std::optional<std::uint8_t>>({0x01}), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(enc(std::optional<std::uint8_t>{}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::optional<std::uint8_t>{9}), (Bytes{0x01, 0x09}));
  EXPECT_EQ(enc(true), (Bytes{0x01}));
  EXPECT_EQ(error_of<EndpointId>(Bytes(31, 0x07)), DecodeErrorKind::EndOfInput);
}

TEST(BodyMarkers, ErrorTexts) {
  EXPECT_EQ(DecodeError{DecodeErrorKind::EndOfInput}.text(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(DecodeError{DecodeErrorKind::BadBool}.text(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(DecodeError{DecodeErrorKind::BadUtf8}.text(), "Tried to parse invalid utf-8");
  auto e = to_error(DecodeError{DecodeErrorKind::BadUtf8});
  EXPECT_EQ(e.text(), "Tried to parse invalid utf-8");
  EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
}

// ---- enumerations ----------------------------------------------------------------

TEST(BodyEnum, IndexesAndCatchAll) {
  EXPECT_EQ(enc(Answer{Ping{}}), (Bytes{0x00}));
  EXPECT_EQ(enc(Answer{Refused{"no"}}), (Bytes{0x01, 0x02, 'n', 'o'}));
  EXPECT_EQ(error_of<Answer>({0x03}), DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(error_of<Answer>({}), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<Role>({0x02}), DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(enc(Role::Member), (Bytes{0x01}));

  // Every index at or above the catch-all's own reads as it; it writes its own.
  for (Bytes input : {Bytes{0x02}, Bytes{0x03}, Bytes{0x7F}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}) {
    auto way = decode_body<Way>(input);
    ASSERT_TRUE(way.has_value());
    EXPECT_TRUE(std::holds_alternative<Unknown>(*way));
    auto state = decode_body<HalfState>(input);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, HalfState::Unknown);
  }
  EXPECT_EQ(enc(Way{Unknown{}}), (Bytes{0x02}));
  EXPECT_EQ(enc(HalfState::Unknown), (Bytes{0x02}));
  auto relayed = decode_body<Way>(Bytes{0x01, 0x01, 'r'});
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(std::get<Relayed>(*relayed).relay, "r");
  // The catch-all does not excuse a bad index varint.
  EXPECT_EQ(error_of<Way>({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), DecodeErrorKind::BadVarint);
}

// ---- lenient tails ---------------------------------------------------------------

TEST(BodyLenient, TailDefaultsAndReadsOnFromWhereItStopped) {
  TrustLike full;
  full.document = {1, 2};
  full.checked = {{EndpointId{}, 5}};
  full.seals = {Seal{3, {9}}};
  full.sealing = true;
  full.bindings = {"b"};
  const Bytes bytes = enc(full);
  auto strict_end = enc(full.document).size() + enc(full.checked).size();

  struct Case {
    const char* what;
    Bytes input;
    TrustLike expect;
  };
  TrustLike cut = full;
  cut.seals = {};
  cut.sealing = false;
  cut.bindings = {};
  TrustLike seven = cut;
  seven.bindings = {"x"};
  TrustLike bad_seals = cut;
  Bytes strict(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(strict_end));
  auto plus = [&](Bytes tail) {
    Bytes b = strict;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::vector<Case> cases = {
      {"whole", bytes, full},
      {"ends after the strict fields", strict, cut},
      {"sealing byte 7", plus({0x00, 0x07, 0x01, 0x01, 'x'}), seven},
      // The seals' count announces two; the second fails inside: seals empty,
      // and the rest reads from where that read stopped (the end).
      {"seal element fails", plus({0x02, 0x03, 0x01, 0x09, 0x04}), bad_seals},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_body<TrustLike>(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expect);
  }
  // The strict fields stay strict.
  Bytes short_strict(strict.begin(), strict.end() - 1);
  EXPECT_EQ(error_of<TrustLike>(short_strict), DecodeErrorKind::EndOfInput);
}

TEST(BodyLenient, RecordNamedDefaults) {
  // Nothing after the strict field: every lenient field keeps its own default.
  auto none = decode_body<Settings>(Bytes{0x01});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (Settings{true, 7, true, std::nullopt}));
  // A bad varint gives the default and leaves its bytes read; a bool byte
  // other than 1 is false even where the default is true; an option whose
  // value fails is absent.
  auto bad = decode_body<Settings>(Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x05, 0x01, 0x03});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, (Settings{false, 7, false, HalfState::Unknown}));
  auto marker = decode_body<Settings>(Bytes{0x00, 0x03, 0x01, 0x02});
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, (Settings{false, 3, true, std::nullopt}));
  EXPECT_EQ(enc(Settings{}), (Bytes{0x00, 0x07, 0x01, 0x00}));
}

TEST(BodyHandWritten, PartialRecordsAndRawWrappers) {
  NetSettings s{true, 300, 9, {false, false}};
  EXPECT_EQ(enc(s), (Bytes{0x01, 0xAC, 0x02}));
  // Inside a generic record, the rest is left to the enclosing value.
  auto answer = decode_body<SettingsAnswer>(Bytes{0x01, 0xAC, 0x02, 0xFF});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->settings, (NetSettings{true, 300, 0, {true, true}}));
  EXPECT_EQ(answer->access.bits, 0xFF);
  EXPECT_EQ(error_of<SettingsAnswer>(Bytes{0x01, 0xAC, 0x02}), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<SettingsAnswer>(Bytes{0x02}), DecodeErrorKind::BadBool);
}

// ---- whole bodies, addresses -----------------------------------------------------

TEST(BodyWhole, TrailingBytesAreIgnoredOrHandedBack) {
  Bytes b = enc(Relayed{"r"});
  b.push_back(0xEE);
  b.push_back(0xFF);
  auto v = decode_body<Relayed>(b);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->relay, "r");
  auto with_rest = decode_body_with_rest<Relayed>(b);
  ASSERT_TRUE(with_rest.has_value());
  EXPECT_EQ(with_rest->value.relay, "r");
  EXPECT_EQ(Bytes(with_rest->rest.begin(), with_rest->rest.end()), (Bytes{0xEE, 0xFF}));

  Bytes appended{0xAA};
  encode_body_append(appended, std::uint16_t{300});
  EXPECT_EQ(appended, (Bytes{0xAA, 0xAC, 0x02}));
}

TEST(BodyAddress, WireForms) {
  auto sa = SocketAddr::parse("10.0.0.1:443");
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ(enc(*sa), (Bytes{0x00, 0x0A, 0x00, 0x00, 0x01, 0xBB, 0x03}));
  EXPECT_EQ(enc(sa->ip), (Bytes{0x00, 0x0A, 0x00, 0x00, 0x01}));
  auto v6 = SocketAddr::parse("[fe80::1]:8080");
  ASSERT_TRUE(v6.has_value());
  Bytes b = enc(*v6);
  ASSERT_EQ(b.size(), 1u + 16u + 2u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0xFE);
  auto back = decode_body<SocketAddr>(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *v6);
  EXPECT_EQ(error_of<SocketAddr>({0x02, 0, 0, 0, 0, 0}), DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(error_of<SocketAddr>({0x00, 10, 0, 0, 1}), DecodeErrorKind::EndOfInput);
  EXPECT_EQ(error_of<IpAddr>({0x01, 1, 2, 3}), DecodeErrorKind::EndOfInput);
}

TEST(BodyAddress, TextForms) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"10.0.0.1:443", "10.0.0.1:443"},
      {"[::1]:0", "[::1]:0"},
      {"[fe80:0:0:0:0:0:0:1]:65535", "[fe80::1]:65535"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1", nullptr},
      {"::1:80", nullptr},
      {"[10.0.0.1]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"010.0.0.1:80", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1:+80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sa = SocketAddr::parse(c.text);
    if (!c.shown) {
      EXPECT_FALSE(sa.has_value());
      continue;
    }
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(sa->to_string(), c.shown);
  }
  auto a = IpAddr::parse("10.0.0.1"), b = IpAddr::parse("10.0.0.2"), c = IpAddr::parse("::");
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);  // every IPv4 address before every IPv6 address
  EXPECT_NE(*a, *IpAddr::parse("::ffff:10.0.0.1"));
  EXPECT_EQ(std::hash<IpAddr>{}(*a), std::hash<IpAddr>{}(*IpAddr::parse("10.0.0.1")));
  EXPECT_EQ(IpAddr{}.to_string(), "0.0.0.0");
}

// ---- nesting bound ---------------------------------------------------------------

TEST(BodyNesting, RecursiveTypesAreBounded) {
  auto nested_lists = [](std::size_t depth) {
    Bytes b;
    for (std::size_t i = 0; i < depth; ++i) b.push_back(0x01);  // one child each
    b.push_back(0x00);
    return b;
  };
  EXPECT_TRUE(decode_body<Node>(nested_lists(100)).has_value());
  EXPECT_EQ(error_of<Node>(nested_lists(100'000)), DecodeErrorKind::UnknownVariant);

  Bytes accounts;
  for (int i = 0; i < 100'000; ++i) {
    accounts.push_back(0x01);  // AsAccount
    accounts.push_back(0x00);  // empty account text
  }
  accounts.push_back(0x00);  // Ping
  EXPECT_EQ(error_of<Request>(accounts), DecodeErrorKind::UnknownVariant);
  Bytes shallow(accounts.end() - 21, accounts.end());
  auto r = decode_body<Request>(shallow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(enc(*r), shallow);
}

// ---- declarations ----------------------------------------------------------------

TEST(BodyReflection, NamesAndFields) {
  static_assert(record_name<Device>() == "Device");
  static_assert(field_count<Ping>() == 0);
  static_assert(is_tuple_record<Refused>() && !is_tuple_record<Relayed>());
  static_assert(is_catch_all<Unknown>() && !is_catch_all<Ping>());
  static_assert(lenient_from<TrustLike>() == 2 && lenient_from<Device>() == 7);
  static_assert(record_name<other_end::DeviceEnd>() == "Device");
  static_assert(is_secret_field<Ticket>("key") && !is_secret_field<Ticket>("control"));
  static_assert(enum_name(Role::Member) == "Member" && enum_type_name<Role>() == "Role");
  static_assert(is_catch_all_enum<HalfState>() && !is_catch_all_enum<Role>());

  Device d;
  d.name = "box";
  std::vector<std::string> names;
  for_each_field(d, [&](std::string_view name, auto& value) {
    names.emplace_back(name);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) value += "!";
  });
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "role", "last_seen_ms", "tags", "access", "direct"}));
  EXPECT_EQ(d.name, "box!");
  int seen = 0;
  const Device& cd = d;
  EXPECT_FALSE(for_each_field(cd, [&](std::string_view, const auto&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(for_each_field(Ping{}, [](std::string_view, const auto&) {}));
}

// ---- round trips -----------------------------------------------------------------

// Random values of any declared type, built from its declaration.
struct Gen {
  std::mt19937_64 rng;
  std::size_t depth = 0;

  std::size_t below(std::size_t n) { return n ? rng() % n : 0; }

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = rng() & 1;
    } else if constexpr (std::is_integral_v<T>) {
      // Mostly small numbers, sometimes anything: both varint ends.
      v = static_cast<T>(below(3) ? rng() % 200 : rng());
    } else if constexpr (std::is_same_v<T, std::string>) {
      static const std::string pieces[] = {"a", "é", "😀", "quorvel", "", "\x7f"};
      v.clear();
      for (std::size_t i = below(4); i > 0; --i) v += pieces[below(6)];
    } else if constexpr (std::is_same_v<T, IpAddr>) {
      std::array<std::uint8_t, 16> o;
      for (auto& b : o) b = static_cast<std::uint8_t>(rng());
      v = below(2) ? IpAddr::v6(o) : IpAddr::v4({o[0], o[1], o[2], o[3]});
    } else if constexpr (std::is_same_v<T, SocketAddr>) {
      fill(v.ip);
      fill(v.port);
    } else if constexpr (DescribedEnum<T>) {
      v = static_cast<T>(below(enum_count<T>()));
    } else if constexpr (Record<T>) {
      for_each_field(v, [&](std::string_view, auto& f) { fill(f); });
    } else if constexpr (detail::is_specialization_v<T, std::vector>) {
      v.clear();
      v.resize(depth > 3 ? 0 : below(4));
      ++depth;
      for (auto& e : v) fill(e);
      --depth;
    } else if constexpr (detail::is_specialization_v<T, std::optional>) {
      if (below(2)) {
        fill(v.emplace());
      } else {
        v.reset();
      }
    } else if constexpr (detail::is_specialization_v<T, std::unique_ptr>) {
      v = std::make_unique<typename T::element_type>();
      fill(*v);
    } else if constexpr (detail::is_specialization_v<T, std::shared_ptr>) {
      auto p = std::make_shared<std::remove_const_t<typename T::element_type>>();
      fill(*p);
      v = p;
    } else if constexpr (detail::is_specialization_v<T, std::variant>) {
      fill_variant(v, below(std::variant_size_v<T>), std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (detail::is_specialization_v<T, std::tuple> || detail::is_specialization_v<T, std::pair>) {
      std::apply([&](auto&... m) { (fill(m), ...); }, v);
    } else if constexpr (detail::is_std_array_v<T>) {
      for (auto& e : v) fill(e);
    } else {
      static_assert(sizeof(T) == 0, "no generator for this kind");
    }
  }
  template <class V, std::size_t... I>
  void fill_variant(V& v, std::size_t index, std::index_sequence<I...>) {
    (void)((I == index ? (fill(v.template emplace<I>()), true) : false) || ...);
  }
};

template <class T>
void check_round_trips(std::uint64_t seed) {
  Gen gen{std::mt19937_64(seed)};
  for (int i = 0; i < 300; ++i) {
    T v{};
    gen.fill(v);
    Bytes once = encode_body(v);
    auto back = decode_body<T>(once);
    ASSERT_TRUE(back.has_value()) << "case " << i;
    EXPECT_TRUE(*back == v) << "case " << i;
    EXPECT_EQ(encode_body(*back), once) << "case " << i;
    // Every proper prefix of a body without a lenient tail fails cleanly.
    if (!once.empty()) {
      auto cut = decode_body<T>(std::span<const std::uint8_t>(once.data(), once.size() - 1));
      EXPECT_FALSE(cut.has_value() && lenient_from<T>() == field_count<T>()) << "case " << i;
    }
  }
}

TEST(BodyRoundTrip, EncodedValuesComeBackWithTheSameBytes) {
  check_round_trips<Composite>(1);
  check_round_trips<Device>(2);
  check_round_trips<TrustLike>(3);
  check_round_trips<Settings>(4);
  check_round_trips<Request>(5);
}

TEST(BodyRoundTrip, NullPointersAreWrittenAsDefaults) {
  Composite c;
  Composite filled;
  filled.boxed = std::make_unique<Device>();
  filled.shared = std::make_shared<const Relayed>();
  EXPECT_EQ(enc(c), enc(filled));
  auto back = decode_body<Composite>(enc(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->boxed && back->shared);
  EXPECT_EQ(*back, filled);
}

}  // namespace
}  // namespace quorvel::proto
