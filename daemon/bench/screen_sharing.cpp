// The screen of a machine shown to a viewer, against x11vnc with its JPEG
// (Tight) encoding, in one run on the same virtual display (Xvfb at
// 1920 x 1080) where a window scrolls text all the time:
//
//   quorvel    `quorveld run` of the test world serves nas; carol's viewer
//              opens the screen as the desktop app does and reads it for 5
//              seconds, decoding every picture
//   x11vnc     on a port of the run's own, read for 5 seconds by the small
//              RFB client below that asks for Tight with JPEG (quality 6)
//              and the next update as soon as one came (it skips the
//              rectangles' data without decoding it)
//
// Figures: pictures a second and bytes a picture of each, their ratios
// (quorvel / x11vnc; goal: fewer bytes and less CPU a picture), the CPU
// time of the screen helper and of x11vnc a picture and its ratio, and the
// load. The helper starts a pass at most every 33 ms while the picture
// changes, so quorvel_fps stays near 30 on any machine fast enough and
// fps_vs_x11vnc tells how fast x11vnc is; bytes and CPU a picture compare
// the two.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/bench/smoke.hpp"
#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/state_files.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "mesh/session/screen_opening.hpp"
#include "screen/viewer.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t width = 1920, height = 1080;
// Both sides are measured over this same span, but the figures divide by the time that really
// passed, which can be a little longer.
const auto measured = std::chrono::seconds(quorvel::bench::smoke_or(5, 1));

// A window over the whole screen that scrolls by one line of text every
// 16 ms, as a terminal printing a log does.
class ScrollingText {
 public:
  // A failed connection returns before the thread starts, so the destructor has nothing to join.
  // xcb_connect hands back an object even then, which xcb_disconnect must still release.
  explicit ScrollingText(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    // X reads these values in the order of their mask bits, lowest first: back pixel, then
    // override redirect. The second keeps a window manager from moving or framing the window.
    const std::uint32_t values[] = {s->white_pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(conn_, window_);
    font_ = xcb_generate_id(conn_);
    xcb_open_font(conn_, font_, 5, "fixed");
    text_ = xcb_generate_id(conn_);
    // The same rule orders these: foreground, background, font. Image text paints the cell behind
    // each letter, so the background counts too.
    const std::uint32_t ink[] = {s->black_pixel, s->white_pixel, font_};
    xcb_create_gc(conn_, text_, window_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, ink);
    blank_ = xcb_generate_id(conn_);
    const std::uint32_t paper[] = {s->white_pixel};
    xcb_create_gc(conn_, blank_, window_, XCB_GC_FOREGROUND, paper);
    xcb_flush(conn_);
    // The thread comes last because scroll() uses the window and both graphics contexts without a
    // lock.
    thread_ = std::thread([this] { scroll(); });
  }
  ~ScrollingText() {
    // The order matters: the thread still sends on conn_ until it is joined, so the connection may
    // close only after that.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_) xcb_disconnect(conn_);
  }

 private:
  void scroll() {
    constexpr int line = 16;
    for (std::uint64_t n = 0; !stop_; ++n) {
      // Rows 16 to 1079 move up to 0 to 1063. The strip from 1064 on still holds the old line and
      // is painted white before the new one is drawn there.
      xcb_copy_area(conn_, window_, window_, text_, 0, line, 0, 0, width, height - line);
      const xcb_rectangle_t bottom{0, static_cast<std::int16_t>(height - line), width, line};
      xcb_poly_fill_rectangle(conn_, window_, blank_, 1, &bottom);
      const std::string words = "line " + std::to_string(n) +
                                ": the quick brown fox jumps over the lazy dog, 0123456789 " + std::to_string(n * 7919);
      // The columns start at x = 8, 648 and 1288. The request carries its length in one byte; the
      // words stay near 100 characters even with the longest numbers, well under 255.
      for (int col = 0; col < 3; ++col)
        xcb_image_text_8(conn_, static_cast<std::uint8_t>(words.size()), window_, text_,
                         static_cast<std::int16_t>(8 + col * 640), static_cast<std::int16_t>(height - 4),
                         words.c_str());
      // Waiting for this reply makes the server work through the requests sent before it, so the
      // loop cannot run ahead of what is drawn.
      std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_font_t font_ = 0;
  xcb_gcontext_t text_ = 0, blank_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The parent's process id as the kernel reports it, 0 when the process is gone or its entry cannot
// be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one: "812 (a) b) S 77" gives state S and parent 77.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The screen helper that this daemon started (other runs may have theirs).
pid_t helper_of(pid_t daemon) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("screen-helper") == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The helper need not be a direct child: the walk climbs from parent to parent until it meets
    // the daemon. It gives up at process 1, or at 0 when a process on the way has ended.
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
      if (p == daemon) return pid;
  }
  return 0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The viewer's stream as it comes, counted.
class CountedRecv final : public RecvStream {
 public:
  explicit CountedRecv(RecvStream& inner) : inner_(inner) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto got = co_await inner_.read_some(buf);
    // A failed read is passed on unchanged and adds nothing.
    if (got) bytes += *got;
    co_return got;
  }
  std::uint64_t bytes = 0;

 private:
  RecvStream& inner_;
};

// Bytes are plain bytes and cpu is seconds of processor time. The counts are doubles so that the
// ratios divide without casts. Rfb leaves cpu at 0, and x11vnc_run fills it in.
struct Measured {
  double pictures = 0, bytes = 0, seconds = 0, cpu = 0;
};

// ---- a small RFB client ------------------------------------------------------------

class Rfb {
 public:
  explicit Rfb(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("x11vnc: connect");
  }
  ~Rfb() { ::close(fd_); }

  // The opening of RFB 3.8 in its fixed order. Nothing in the stream marks where a message ends,
  // so each reply has to be read to its exact length or all later reads are shifted.
  void start() {
    std::string version(12, '\0');
    read(version.data(), 12);
    write("RFB 003.008\n", 12);
    const auto types = u8();
    std::string offered(types, '\0');
    read(offered.data(), types);
    // Type 1 means no authentication, which x11vnc offers because it is started with -nopw.
    if (offered.find('\x01') == std::string::npos) throw std::runtime_error("x11vnc asks for a password");
    write("\x01", 1);
    // Version 3.8 sends this result even when no authentication was chosen; 0 is success.
    if (u32() != 0) throw std::runtime_error("x11vnc refused the viewer");
    write("\x01", 1);  // shared
    w_ = u16();
    h_ = u16();
    // The server's own pixel format is dropped, since the client sets one below; the desktop's
    // name follows with its length in front.
    skip(16);
    skip(u32());
    // 32 bits a pixel, depth 24, little-endian true colour 8:8:8.
    const std::uint8_t format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    write(format, sizeof format);
    // In order: Tight, JPEG quality 6, compression level 2, the LastRect marker, the desktop size
    // notice and raw pixels.
    const std::int32_t encodings[] = {7, -26, -254, -224, -223, 0};
    std::vector<std::uint8_t> set{2, 0, 0, static_cast<std::uint8_t>(std::size(encodings))};
    // Each number goes out as four bytes, highest first: -26 becomes ff ff ff e6.
    for (std::int32_t e : encodings)
      for (int s : {24, 16, 8, 0}) set.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(e) >> s));
    write(set.data(), set.size());
    // There is no earlier picture to build on, so the first request asks for the whole screen.
    request(false);
  }

  // Reads updates until `until`, asking for the next at once.
  Measured read_until(Clock::time_point until) {
    Measured m;
    const auto started = Clock::now();
    const std::uint64_t bytes_before = bytes_;
    // The clock is looked at only between messages, so an update that has begun is read to its
    // end. A silent server would block here; the scrolling window keeps updates coming.
    while (Clock::now() < until) {
      const auto type = u8();
      if (type == 0) {
        update();
        m.pictures += 1;
        // The server answers requests, so one new request for each update keeps the stream going
        // without piling them up.
        request(true);
      } else if (type == 2) {
      } else if (type == 3) {
        // Clipboard text: three bytes of padding, then a length and the text. Type 2, the bell,
        // has no body to skip.
        skip(3);
        skip(u32());
      } else {
        throw std::runtime_error("x11vnc sent message type " + std::to_string(type));
      }
    }
    // The counter runs from the first byte of the connection, so the difference leaves out the
    // handshake and earlier calls.
    m.bytes = static_cast<double>(bytes_ - bytes_before);
    m.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return m;
  }

 private:
  void update() {
    skip(1);
    const auto rects = u16();
    for (std::uint32_t i = 0; i < rects; ++i) {
      skip(4);
      const std::uint32_t w = u16(), h = u16();
      const auto encoding = static_cast<std::int32_t>(u32());
      // With this marker the announced count may be higher than the rectangles sent. Looping on
      // would take the next message for a rectangle.
      if (encoding == -224) return;  // LastRect
      if (encoding == -223) continue;
      if (encoding == 0) {
        // Four bytes a pixel, as the format set in start() says; a whole raw screen is 8,294,400
        // bytes.
        skip(std::size_t{w} * h * 4);
        continue;
      }
      if (encoding != 7) throw std::runtime_error("x11vnc sent encoding " + std::to_string(encoding));
      tight(w, h);
    }
  }
  // One Tight rectangle: a fill, a JPEG, or zlib data behind a filter.
  void tight(std::uint32_t w, std::uint32_t h) {
    // The high four bits choose the kind. The low four reset zlib streams, which does not matter
    // here because nothing is inflated.
    const auto control = u8();
    const int kind = control >> 4;
    if (kind == 8) {
      // The one colour of a fill takes three bytes, since Tight drops the unused fourth byte of
      // this pixel format.
      skip(3);
      return;
    }
    if (kind == 9) {
      skip(compact());
      return;
    }
    if (kind > 7) throw std::runtime_error("x11vnc sent a Tight rectangle of kind " + std::to_string(kind));
    int filter = 0;
    // This bit says that a filter byte follows; without it the pixels come unfiltered, three bytes
    // each.
    if (kind & 4) filter = u8();
    std::size_t size = std::size_t{w} * h * 3;
    if (filter == 1) {
      // The palette's size is sent less one. Up to two colours take one bit a pixel with rows
      // filled to whole bytes: 10 x 4 pixels make 2 * 4 = 8 bytes. Larger palettes take one byte a
      // pixel.
      const std::size_t colours = u8() + 1u;
      skip(colours * 3);
      size = colours <= 2 ? std::size_t{(w + 7) / 8} * h : std::size_t{w} * h;
    }
    // Tight sends data under 12 bytes as it is and without a length. The size before compression
    // decides, so it has to be worked out exactly.
    if (size < 12)
      skip(size);
    else
      skip(compact());
  }
  std::size_t compact() {
    std::size_t n = 0;
    // Seven bits a byte, lowest first, with the top bit saying that more follows: 0x90 0x4e is 16
    // + 78 * 128 = 10000. A third byte gives all its eight bits, so the largest length is
    // 4,194,303.
    for (int shift = 0; shift < 21; shift += 7) {
      const auto b = u8();
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80) || shift == 14) {
        if (shift == 14) n = (n & 0x3fff) | (static_cast<std::size_t>(b) << 14);
        break;
      }
    }
    return n;
  }
  void request(bool incremental) {
    const std::uint8_t r[10] = {3, incremental ? std::uint8_t{1} : std::uint8_t{0}, 0, 0, 0, 0,
                                static_cast<std::uint8_t>(w_ >> 8), static_cast<std::uint8_t>(w_),
                                static_cast<std::uint8_t>(h_ >> 8), static_cast<std::uint8_t>(h_)};
    write(r, sizeof r);
  }
  std::uint8_t u8() {
    std::uint8_t b = 0;
    read(&b, 1);
    return b;
  }
  std::uint16_t u16() {
    std::uint8_t b[2];
    read(b, 2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t u32() {
    std::uint8_t b[4];
    read(b, 4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  void skip(std::size_t n) {
    // At most 1 MiB is held at a time, whatever the length; for n = 0 the buffer is empty and the
    // loop does not run.
    std::vector<std::uint8_t> sink(std::min<std::size_t>(n, 1 << 20));
    while (n) {
      const std::size_t step = std::min(n, sink.size());
      read(sink.data(), step);
      n -= step;
    }
  }
  void read(void* to, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (n) {
      // recv may return less than asked for, hence the loop. All reading passes through here, so
      // bytes_ misses nothing.
      const auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) throw std::runtime_error("x11vnc closed the connection");
      p += got;
      n -= static_cast<std::size_t>(got);
      bytes_ += static_cast<std::uint64_t>(got);
    }
  }
  void write(const void* from, std::size_t n) {
    // The messages are a few bytes long, so a partial send counts as a failure. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a signal that ends the benchmark.
    if (::send(fd_, from, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) throw std::runtime_error("x11vnc: send");
  }
  int fd_ = -1;
  std::uint16_t w_ = 0, h_ = 0;
  std::uint64_t bytes_ = 0;
};

Measured x11vnc_run(const std::string& display, const std::filesystem::path& dir) {
  desktop::testing::HeldPort probe(false);
  const auto port = probe.port();
  // The port is given up first so that x11vnc can bind it.
  probe.release();
  quorvel::testing::Program vnc(dir,
                                {"-display", display, "-rfbport", std::to_string(port), "-localhost", "-nopw",
                                 "-shared", "-forever", "-quiet"},
                                {}, "/usr/bin/x11vnc");
  std::optional<Rfb> rfb;
  // The constructor throws while nothing listens yet; 200 tries with 50 ms between them allow
  // about ten seconds.
  for (int i = 0; i < 200 && !rfb; ++i) {
    try {
      rfb.emplace(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!rfb) throw std::runtime_error("x11vnc did not listen: " + vnc.err());
  rfb->start();
  // The first full picture, then the measured part.
  (void)rfb->read_until(Clock::now() + std::chrono::seconds(1));
  // Taken after the warm-up, so x11vnc's start and its first full picture stay out of the CPU
  // figure.
  const double cpu_before = cpu_seconds(vnc.pid());
  auto m = rfb->read_until(Clock::now() + measured);
  m.cpu = cpu_seconds(vnc.pid()) - cpu_before;
  return m;
}

Task<void> read_all(screen::ScreenView* view, Channel<proto::ScreenInput> inputs, SendStream* send, RecvStream* recv) {
  (void)co_await screen::read_screen_frames(*view, inputs, *send, *recv);
}

// Made outside the coroutines: g++ 12 mishandles these inside one (a
// shared pointer captured by the completion was released twice).
std::shared_ptr<std::atomic<bool>> spawn_reader(boost::asio::any_io_executor ex, screen::ScreenView& view,
                                                Channel<proto::ScreenInput> inputs, SendStream& send,
                                                RecvStream& recv) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The completion sets the flag after an exception as well, so a failed reader also counts as
  // done.
  boost::asio::co_spawn(ex, read_all(&view, std::move(inputs), &send, &recv),
                        [done](std::exception_ptr) { *done = true; });
  return done;
}
std::function<void(const std::filesystem::path&)> trusting(proto::EndpointId id) {
  return [id](const std::filesystem::path& state) {
    if (!add_trusted_peer(state, id)) throw std::runtime_error("trusted_peers");
  };
}
std::map<std::string, std::string> display_env(const std::string& name) { return {{"DISPLAY", name}}; }

Task<Measured> quorvel_run(World& world, const std::string& display) {
  world.add_person("carol@example.com", proto::Role::Member);
  auto carol = co_await world.join_app("carol@example.com", "desk");
  auto nas = co_await world.join_machine("nas");
  // Carol is put among the machine's trusted peers, and DISPLAY points the daemon at the same
  // virtual screen that x11vnc showed.
  auto machine = co_await serve_machine(world, std::move(nas), trusting(carol.id()), {}, {}, display_env(display));
  const bool online = co_await until_online(world, machine);
  if (!online) throw std::runtime_error("quorveld did not come online");
  auto opened = co_await mesh::session::open_screen_session(carol.endpoint, machine.id(), std::chrono::seconds(30),
                                                            false, std::nullopt);
  if (!opened) throw std::runtime_error("no screen: " + mesh::session::failure_text(opened.error()));
  screen::ScreenView view;
  Channel<proto::ScreenInput> inputs(64);
  CountedRecv recv(*opened->stream.recv);
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = spawn_reader(ex, view, inputs, *opened->stream.send, recv);
  auto pictures = [&view] {
    // The reader updates the view while this runs, so the count is read under the view's lock.
    std::lock_guard lock(view.mutex);
    return view.pictures;
  };
  // The first full picture, then the measured part.
  co_await sleep_ms(1000);
  // Looked up only now, when the session is open and has had a second to run. Without a helper the
  // CPU figure stays 0.
  const pid_t helper = helper_of(machine.program->pid());
  const double cpu_before = helper ? cpu_seconds(helper) : 0;
  const auto pictures_before = pictures();
  const auto bytes_before = recv.bytes;
  const auto started = Clock::now();
  co_await sleep_ms(std::chrono::duration_cast<std::chrono::milliseconds>(measured).count());
  Measured m;
  m.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  m.pictures = static_cast<double>(pictures() - pictures_before);
  m.bytes = static_cast<double>(recv.bytes - bytes_before);
  m.cpu = helper ? cpu_seconds(helper) - cpu_before : 0;
  // The reader works on pointers to view and recv in this frame, so its inputs are closed and its
  // end is awaited before the function returns.
  inputs.close();
  (void)co_await eventually([&] { return done->load(); });
  opened->connection->close(0, "done");
  (void)co_await machine.stop();
  co_return m;
}

void ScreenAgainstX11vnc(benchmark::State& state) {
  for (auto _ : state) {
    desktop::testing::Display display(width, height);
    if (!display.ok()) throw std::runtime_error("no virtual display");
    ScrollingText text(display.name());
    quorvel::testing::TempDir dir;
    const double load = load_average();
    // The two sides run one after the other against the same scrolling window, so neither is
    // measured while the other is being read.
    const auto vnc = x11vnc_run(display.name(), dir.path());
    Measured ours;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      ours = co_await quorvel_run(world, display.name());
      co_await world.stop();
    });
    auto per_second = [](const Measured& m) { return m.seconds > 0 ? m.pictures / m.seconds : 0; };
    // For example, 150 pictures in 5 s with 3,000,000 bytes and 0.6 s of CPU give 30 a second,
    // about 19.5 KiB and 4 ms a picture. No pictures give 0 rather than a division by zero.
    auto per_picture = [](const Measured& m, double v) { return m.pictures > 0 ? v / m.pictures : 0; };
    state.counters["quorvel_fps"] = per_second(ours);
    state.counters["x11vnc_fps"] = per_second(vnc);
    state.counters["fps_vs_x11vnc"] = per_second(vnc) > 0 ? per_second(ours) / per_second(vnc) : 0;
    state.counters["quorvel_KiB_per_picture"] = per_picture(ours, ours.bytes) / 1024;
    state.counters["x11vnc_KiB_per_picture"] = per_picture(vnc, vnc.bytes) / 1024;
    state.counters["bytes_per_picture_vs_x11vnc"] =
        per_picture(vnc, vnc.bytes) > 0 ? per_picture(ours, ours.bytes) / per_picture(vnc, vnc.bytes) : 0;
    // The two sides reach different picture rates, so the load on the line is compared by time as
    // well.
    state.counters["bytes_per_second_vs_x11vnc"] =
        vnc.bytes > 0 ? (ours.bytes / ours.seconds) / (vnc.bytes / vnc.seconds) : 0;
    state.counters["helper_cpu_ms_per_picture"] = per_picture(ours, ours.cpu) * 1000;
    state.counters["x11vnc_cpu_ms_per_picture"] = per_picture(vnc, vnc.cpu) * 1000;
    state.counters["cpu_per_picture_vs_x11vnc"] =
        per_picture(vnc, vnc.cpu) > 0 ? per_picture(ours, ours.cpu) / per_picture(vnc, vnc.cpu) : 0;
    state.counters["load1"] = load;
  }
}
// One iteration already spans both measured runs; the fixed count keeps the library from repeating
// it to fill its minimum time.
BENCHMARK(ScreenAgainstX11vnc)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
