// quorvel-net's pipe from the caller's side: the messages' bytes, the
// introduction with its version rules against a played quorvel-net, a flush
// without a wait into a full pipe, and the admission of callers by the user
// the kernel names.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/memory_stream.hpp"
#include "base/task_group.hpp"
#include "ip/local.hpp"
#include "ip/local_listener.hpp"
#include "ip/net_pipe.hpp"
#include "ip/net_pipe_client.hpp"

namespace quorvel::ip {
namespace {

namespace fs = std::filesystem;
namespace cm = caller_message;
namespace nm = net_message;
using Bytes = std::vector<std::uint8_t>;

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// Gives the complete frame as it goes onto the pipe. A bare cm:: message converts to CallerMessage
// and an nm:: message to NetMessage, which is how the right overload is picked.
Bytes frame_of(const CallerMessage& message) {
  Bytes out;
  EXPECT_TRUE(write_wire_message(CallerItem::message(message), out));
  return out;
}

Bytes frame_of(const NetMessage& message) {
  Bytes out;
  EXPECT_TRUE(write_wire_message(NetItem::message(message), out));
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-net-pipe-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

TEST(NetPipeMessages, WireBytesOfBothDirections) {
  AdapterSettings settings{{{100, 96, 0, 0}}, {{0xfd, 1, 2, 3, 4, 5}}, proto::Ipv4Addr{{100, 96, 0, 7}}, {}, true};
  // The adapter's own address shares its first six bytes with the network address above; the nines
  // make the two easy to tell apart in the frame.
  settings.ipv6.octets = {0xfd, 1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The length 0x2C is 44: message number 1, the mark that settings follow 1, addresses 4 + 16,
  // the mark for the IPv4 address 1, addresses 4 + 16, and the closing flag 1.
  Bytes addresses = {0x00, 0x2C, 0x01, 0x01, 0x01, 100, 96, 0, 0, 0xfd, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x01, 100, 96, 0, 7, 0xfd, 1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x01};
  struct Case {
    const char* what;
    Bytes frame;
    Bytes expected;
  };
  // Each frame starts with two length bytes, high byte first, that count the body only. Then comes
  // the kind byte, 1 for a message, and the body, which begins with the message's number. The
  // introduction has a body of 3 bytes: number 0, version 3, role 1.
  const std::vector<Case> cases = {
      {"introduction of the network service", frame_of(cm::Introduce{3, CallerRole::Client}), {0, 3, 1, 0, 3, 1}},
      {"no exit", frame_of(cm::UseExit{}), {0, 2, 1, 5, 0}},
      {"no addresses", frame_of(cm::UseAddresses{}), {0, 2, 1, 1, 0}},
      {"addresses", frame_of(cm::UseAddresses{settings}), addresses},
      {"an exit", frame_of(cm::UseExit{ExitChoice{true, {proto::IpAddr::v4({192, 0, 2, 7})}}}),
       {0, 9, 1, 5, 1, 1, 1, 0, 192, 0, 2, 7}},
      {"pong", frame_of(cm::Pong{}), {0, 1, 1, 2}},
      {"authorities", frame_of(cm::UseAuthorities{{{0x30, 0x01}}}), {0, 5, 1, 6, 1, 2, 0x30, 0x01}},
      {"strict subnets", frame_of(cm::StrictSubnetMode{true}), {0, 2, 1, 7, 1}},
      {"version", frame_of(nm::PipeVersion{3}), {0, 2, 1, 0, 3}},
      {"refusal", frame_of(nm::PipeRefusal{"no"}), {0, 4, 1, 2, 2, 'n', 'o'}},
      {"exit state", frame_of(nm::ExitState{false, true, std::nullopt}), {0, 4, 1, 5, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame, c.expected) << c.what;
  }
  // decode_body wants the body alone, so the two length bytes and the kind byte are skipped.
  auto back = proto::decode_body<CallerMessage>(std::span(addresses).subspan(3));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, CallerMessage(cm::UseAddresses{settings}));
  // The network service's subnets and its exit read back as sent.
  const auto subnet = *proto::Subnet::parse("fd77:1::/64");
  for (const CallerMessage& sent :
       {CallerMessage(cm::UseNetworks{{subnet}}), CallerMessage(cm::UseExit{ExitChoice{false, {subnet.address}}})}) {
    const Bytes frame = std::visit([](const auto& m) { return frame_of(m); }, sent);
    auto read = proto::decode_body<CallerMessage>(std::span(frame).subspan(3));
    ASSERT_TRUE(read) << ::testing::PrintToString(frame);
    EXPECT_EQ(*read, sent);
  }
  // Each message knows the first pipe version that has it, so StrictSubnetMode belongs to version
  // 3 and not to a connection agreed on 2.
  EXPECT_EQ(first_version_of(cm::UseAuthorities{}), 2);
  EXPECT_EQ(first_version_of(cm::StrictSubnetMode{}), 3);
  EXPECT_EQ(first_version_of(cm::UseExit{}), 1);
}

// Plays quorvel-net: for each connection, reads the introduction, records
// its version and writes the scripted answer (empty: hang up).
struct PlayedNet {
  // One answer for each connection, in order. A caller that connects again needs a second entry.
  std::vector<Bytes> answers;
  std::vector<std::uint16_t> heard;

  // Stops early when an accept or a read fails or something other than a message arrives, which
  // leaves heard shorter than expected. The caller goes out of scope at the end of each pass, so
  // an empty answer ends the connection without a word.
  Task<void> serve(LocalListener& listener) {
    for (const auto& answer : answers) {
      auto caller = co_await listener.accept();
      if (!caller) co_return;
      auto item = co_await read_wire_message<CallerMessage>(caller->socket);
      if (!item || !item->as_message()) co_return;
      if (auto* hello = std::get_if<cm::Introduce>(item->as_message())) heard.push_back(hello->version);
      if (!answer.empty()) (void)co_await write_all(caller->socket, answer);
    }
  }
};

Task<Result<std::uint16_t>> introduce_against(fs::path pipe, PlayedNet& net) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The cast is unchecked and holds only while this task runs on an io_context, which the task
  // group needs.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  // Bound before the played service starts and before the client connects, so the connect always
  // finds a listening socket.
  auto listener = co_await bind_local_pipe(pipe, std::nullopt);
  if (!listener) co_return fail(std::move(listener).error());
  TaskGroup played(io);
  played.spawn(net.serve(*listener), "quorvel-net");
  auto connection = co_await connect_net_pipe(pipe.string(), CallerRole::Machine);
  played.close();
  // The played service works on references to the listener and to net, so it has to be finished
  // before this frame goes. After the join, heard no longer changes.
  co_await played.join();
  if (!connection) co_return fail(std::move(connection).error());
  co_return connection->version;
}

// A reader takes the packets of one read straight into buffers of their own
// and leaves each message, and whatever is not read whole yet, to the other
// ways of taking frames.
TEST(NetPipeClient, BufferedPacketsAreTakenAloneAndMessagesAreLeft) {
  std::vector<std::uint8_t> stream;
  // The last packet is a single byte, so a cut one byte before the end of the stream falls exactly
  // between its header and its body.
  const std::vector<std::uint8_t> first{1, 2, 3}, second(1280, 7), third{9};
  EXPECT_TRUE(write_wire_message(NetItem::raw(first), stream));
  EXPECT_TRUE(write_wire_message(NetItem::message(net_message::Ping{}), stream));
  EXPECT_TRUE(write_wire_message(NetItem::raw(second), stream));
  EXPECT_TRUE(write_wire_message(NetItem::raw(third), stream));
  // The last frame's body comes with a read of its own.
  NetPipeReceiver receiver(std::make_unique<BytesRecvStream>(stream, stream.size() - 1));
  EXPECT_FALSE(receiver.take_buffered_packet()) << "nothing is read before the first read";
  // The first read brings in everything but the last byte. next() hands out the first packet and
  // leaves the other frames in the buffer for the calls below.
  auto read = block_on(receiver.next());
  EXPECT_TRUE(read && read->as_raw() && *read->as_raw() == first);
  EXPECT_FALSE(receiver.take_buffered_packet()) << "a message is next";
  auto message = receiver.take_buffered();
  EXPECT_TRUE(message && *message && (*message)->as_message() &&
              std::holds_alternative<net_message::Ping>(*(*message)->as_message()));
  // Once the message is out of the way, the packet behind it can be taken without another read.
  EXPECT_EQ(receiver.take_buffered_packet(), second);
  EXPECT_FALSE(receiver.take_buffered_packet()) << "the last frame is not read whole";
  // Only next() may wait for more bytes, so it is the one that completes the last frame.
  read = block_on(receiver.next());
  EXPECT_TRUE(read && read->as_raw() && *read->as_raw() == third);
}

// A flush without a wait into a pipe with little room writes what the pipe
// takes and leaves the rest, wherever the pipe stopped, for the next flush:
// the far end reads every frame whole and in order.
TEST(NetPipeClient, AFlushWithoutWaitingLeavesWhatThePipeDidNotTakeForTheNextFlush) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A small send buffer, so that 200 frames of 1003 bytes, 200600 in all, are far more than the
  // socket takes while nobody reads.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr std::size_t packets = 200;
  Bytes expected;
  std::vector<Bytes> bodies;
  for (std::size_t n = 0; n < packets; ++n) {
    Bytes body(1000);
    // The frame number is part of each byte, and the 200 starting values n * 7 all differ modulo
    // 256, so a lost or swapped frame shows.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(n * 7 + i);
    EXPECT_TRUE(append_pipe_frame(PipeKind::raw, body, expected));
    bodies.push_back(std::move(body));
  }
  // One byte more than expected, so that a surplus byte would be noticed and the last recv still
  // has room to see the end of the stream.
  Bytes received(expected.size() + 1);
  // Lives outside the coroutine, as the thread goes on reading after the coroutine has ended and
  // must be joined before it is destroyed.
  std::thread reader;
  block_on([](int fd, const std::vector<Bytes>& bodies, Bytes& received, int far, std::thread& reader) -> Task<void> {
    auto socket = co_await adopt_local_socket(fd);
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    // Taken before the split moves the socket away. The sender gets it beside its stream, and the
    // shutdown at the end uses it too.
    const int pipe = socket->native_handle();
    auto halves = std::move(*socket).split();
    NetPipeSender sender(std::move(halves.send), pipe);
    for (const auto& body : bodies) EXPECT_TRUE(sender.add_packet(body));
    const std::size_t queued = sender.buffered();
    auto now = sender.flush_without_waiting();
    // A successful result holding false: nothing failed, but not everything went out.
    EXPECT_TRUE(now && !*now) << error_text(now);
    EXPECT_GT(sender.buffered(), 0u);
    EXPECT_LT(sender.buffered(), queued);
    // Started only after the flush without a wait, or the pipe might never fill, and before the
    // waiting flush, which needs someone to make room. The number far is copied because the
    // coroutine's parameters may be gone before the thread ends, while received belongs to the
    // test.
    reader = std::thread([far, &received] {
      std::size_t got = 0;
      for (;;) {
        const ssize_t n = ::recv(far, received.data() + got, received.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Cut to what really came, so missing bytes show up as a wrong size.
      received.resize(got);
    });
    auto flushed = co_await sender.flush();
    EXPECT_TRUE(flushed) << error_text(flushed);
    // The far end reads to the end of the stream, whatever came.
    ::shutdown(pipe, SHUT_WR);
  }(fds[0], bodies, received, fds[1], reader));
  // The thread was never started if the socket could not be adopted.
  if (reader.joinable()) reader.join();
  ::close(fds[1]);
  EXPECT_EQ(received.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print both buffers of some 200000 bytes.
  EXPECT_TRUE(received == expected);
}

TEST(NetPipeClient, IntroductionFollowsTheVersionRules) {
  struct Case {
    const char* what;
    std::vector<Bytes> answers;
    std::string outcome;  // the agreed version, or the error
    std::vector<std::uint16_t> heard;
  };
  // The client offers 3 first. Told 2, it connects again and offers 2, hence two answers and {3,
  // 2} heard. Told 4 or 0, it gives up after one connection, as it does on a refusal, an
  // unexpected frame or a hang-up.
  const std::vector<Case> cases = {
      {"same version", {frame_of(nm::PipeVersion{3})}, "3", {3}},
      {"older quorvel-net",
       {frame_of(nm::PipeVersion{2}), frame_of(nm::PipeVersion{2})},
       "2",
       {3, 2}},
      {"newer quorvel-net", {frame_of(nm::PipeVersion{4})}, std::string(net_other_version_text), {3}},
      {"version 0", {frame_of(nm::PipeVersion{0})}, std::string(net_other_version_text), {3}},
      {"refusal", {frame_of(nm::PipeRefusal{"only the network service may connect as the client"})},
       "only the network service may connect as the client", {3}},
      {"a packet first", {{0, 1, 0, 0x45}}, "the network service said something unexpected", {3}},
      {"a report first", {frame_of(nm::ExitState{})}, "the network service said something unexpected", {3}},
      {"hangs up", {{}}, "the network service hung up: early eof", {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PlayedNet net{c.answers, {}};
    auto agreed = block_on(introduce_against(dir.path() / "pipe", net));
    EXPECT_EQ(agreed ? std::to_string(*agreed) : agreed.error().text(), c.outcome);
    EXPECT_EQ(net.heard, c.heard);
  }
  TempDir dir;
  // Nothing was ever bound at this path, and the caller gets the text for a service that is not
  // running, not the system's error.
  auto nobody = block_on(connect_net_pipe((dir.path() / "pipe").string(), CallerRole::Client));
  EXPECT_EQ(error_text(nobody), net_not_running_text);
}

// Connects from a child process running as `uid`, returns once the
// connection waits in the listener's backlog, and keeps it open until the
// parent closes `hold`.
pid_t connect_as(const fs::path& pipe, uid_t uid, const int hold[2]) {
  // Carries one byte from the child once it is connected. The parent closes its own write end, so
  // if the child fails its read ends with the child's exit instead of waiting forever.
  int connected[2];
  if (::pipe(connected) != 0) return -1;
  // The child inherits both ends of hold and must close the write end, or its own copy would keep
  // its last read from ever ending. It leaves through _exit, so none of the test program's exit
  // handlers run in it.
  const pid_t child = ::fork();
  if (child != 0) {
    ::close(connected[1]);
    char c;
    (void)!::read(connected[0], &c, 1);
    ::close(connected[0]);
    return child;
  }
  ::close(hold[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, pipe.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The group goes first: once the user is no longer root, the process may not change its groups
  // any more. The connect runs only if both changes worked, so no connection is made under the
  // wrong user.
  if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    (void)!::write(connected[1], "c", 1);
    // Blocks until the parent closes hold, which keeps the connection open while the listener
    // looks at it.
    char c;
    (void)!::read(hold[0], &c, 1);
  }
  ::_exit(0);
}

// Copies the two facts out of an accepted caller, which itself is dropped after each pass of the
// loop.
struct Admitted {
  std::uint32_t uid;
  bool may_be_client;
};

// Connects one child for each user, then accepts until root turns up, and returns those admitted
// before it.
Task<Result<std::vector<Admitted>>> admit(fs::path pipe, std::optional<std::vector<std::uint32_t>> allowed,
                                          std::vector<uid_t> users) {
  auto listener = co_await bind_local_pipe(pipe, std::move(allowed));
  if (!listener) co_return fail(std::move(listener).error());
  int hold[2];
  if (::pipe(hold) != 0) co_return fail("no pipe");
  std::vector<pid_t> children;
  // connect_as blocks this thread until the child is connected. That works although no accept is
  // running, because the kernel completes a connect into the backlog of a listening socket. The
  // children connect one after another, in the order of users.
  for (uid_t uid : users) {
    children.push_back(connect_as(pipe, uid, hold));
  }
  // A last caller as root marks the end: every refused caller before it was passed over.
  children.push_back(connect_as(pipe, 0, hold));
  std::vector<Admitted> seen;
  for (;;) {
    auto caller = co_await listener->accept();
    if (!caller) co_return fail(std::move(caller).error());
    // Root gets in under every allowed list, even an empty one, so the loop always finds its end
    // mark.
    if (caller->uid == 0) break;
    seen.push_back({caller->uid, caller->may_be_client});
  }
  ::close(hold[1]);
  ::close(hold[0]);
  // Only after hold is closed do the children's reads end. Waiting for them any earlier would
  // never return.
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  co_return seen;
}

TEST(LocalListener, AdmitsByTheKernelsUserNumberAndNamesTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other users";
  struct Case {
    const char* what;
    std::optional<std::vector<std::uint32_t>> allowed;
    std::vector<uid_t> users;
    std::vector<std::pair<std::uint32_t, bool>> admitted;
  };
  // With a list, its first user is the one who may be the client: of {61001, 61002} only 61001. An
  // empty list admits root alone, and no list admits everybody, each with the right to be the
  // client.
  const std::vector<Case> cases = {
      {"two allowed", std::vector<std::uint32_t>{61001, 61002}, {61003, 61002, 61001},
       {{61002, false}, {61001, true}}},
      {"one allowed", std::vector<std::uint32_t>{61002}, {61002}, {{61002, true}}},
      {"only root", std::vector<std::uint32_t>{}, {61001}, {}},
      {"everyone", std::nullopt, {61005}, {{61005, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // mkdtemp makes the directory for its owner only. Other users need the execute right on it to
    // reach the socket inside.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    auto seen = block_on(admit(dir.path() / "pipe", c.allowed, c.users));
    ASSERT_TRUE(seen) << seen.error().text();
    std::vector<std::pair<std::uint32_t, bool>> got;
    for (const auto& a : *seen) got.emplace_back(a.uid, a.may_be_client);
    // Both sides are sorted, so the cases say who is admitted and not in which order.
    std::sort(got.begin(), got.end());
    auto want = c.admitted;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(LocalListener, ReplacesWhatIsAtThePathAndOpensItToEveryone) {
  TempDir dir;
  // A plain file is put here first. A bind fails on a path that exists, so the listener has to
  // clear it away.
  const fs::path pipe = dir.path() / "pipe";
  { std::ofstream(pipe) << "stale"; }
  // The listener lives on the io_context of the one task that uses it.
  auto allowed = block_on([](fs::path at) -> Task<Result<std::optional<std::vector<std::uint32_t>>>> {
    // The plus sign marks a user number, not a name: "+1000" has to come out as 1000.
    const std::vector<std::string> allow(1, "+1000");
    auto bound = co_await bind_local_pipe_for_users(at, allow);
    if (!bound) co_return fail(std::move(bound).error());
    co_return bound->allowed_users();
  }(pipe));
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_TRUE(fs::is_socket(pipe));
  // Connecting to a socket file takes write permission, so everyone needs it here, and the choice
  // of callers is left to the check of their user numbers. The mask leaves only the nine ordinary
  // permission bits.
  EXPECT_EQ(fs::status(pipe).permissions() & fs::perms::all, static_cast<fs::perms>(0666));
  EXPECT_EQ(*allowed, std::optional(std::vector<std::uint32_t>{1000}));
  // The directory "no" does not exist. The bind has to report that as an error and not create it.
  auto missing = block_on([](fs::path at) -> Task<bool> {
    auto bound = co_await bind_local_pipe(at, std::nullopt);
    co_return static_cast<bool>(bound);
  }(dir.path() / "no" / "pipe"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace quorvel::ip
