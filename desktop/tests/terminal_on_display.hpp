#pragma once
// The person's app on a test's display (a process of the build), its
// window open on a terminal of the served machine "nas", and the screen's
// pixels as a person sees them.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop::testing {

// Each pixel of a screen read as PPM (import writes 16 bits a sample), its
// red, green and blue on 0 to 255; the picture's width.
inline int for_each_pixel(const std::string& ppm, const std::function<void(unsigned, unsigned, unsigned)>& pixel) {
  // "P6", width, height, the largest value, each after white space.
  std::size_t at = 0;
  std::string fields[4];
  for (auto& field : fields) {
    while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
    while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) field += ppm[at++];
  }
  if (fields[3].empty()) return 0;
  const unsigned largest = static_cast<unsigned>(std::stoul(fields[3]));
  const std::size_t bytes = largest > 255 ? 2 : 1;
  auto sample = [&](std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + i);
    const unsigned v = bytes == 2 ? (p[0] << 8 | p[1]) : p[0];
    return (v * 255 + largest / 2) / largest;
  };
  for (++at; at + 3 * bytes <= ppm.size(); at += 3 * bytes)
    pixel(sample(at), sample(at + bytes), sample(at + 2 * bytes));
  return std::stoi(fields[1]);
}

// A screen read as PPM, pixel by pixel.
struct ScreenPixels {
  explicit ScreenPixels(const std::string& ppm)
      : width(for_each_pixel(ppm, [&](unsigned r, unsigned g, unsigned b) { rgb.push_back({r, g, b}); })) {}
  std::array<unsigned, 3> at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
  std::vector<std::array<unsigned, 3>> rgb;
  int width;
};

class Screen {
 public:
  Screen(Display& display, const std::filesystem::path& dir) : display_(display), dir_(dir) {}

  // The screen's pixels once two looks `apart` agree.
  std::string settled(std::chrono::milliseconds apart = std::chrono::milliseconds(200)) {
    std::string last = pixels();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30) + 2 * apart;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(apart);
      std::string now = pixels();
      if (now == last && !now.empty()) return now;
      last = std::move(now);
    }
    ADD_FAILURE() << "the screen never came to rest";
    return last;
  }
  // Kept as a PNG in build/test-artifacts/.
  void keep(const std::string& name) { (void)display_.screenshot(name); }
  // The screen's pixels now, as PPM.
  std::string pixels() {
    const auto path = dir_ / "screen.ppm";
    if (display_.tool("/usr/bin/import", {"-window", "root", path.string()}).status != 0) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  Display& display_;
  std::filesystem::path dir_;
};

// The app open on a terminal of "nas", drawing its frames by parts.
struct TerminalWindow {
  void open(const Display& display, std::map<std::string, std::string> env = {}) {
    if (!served) {
      ASSERT_EQ(s.start(), std::nullopt);
      s.app.reset();
      served = true;
    }
    env.emplace("SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug");
    app.emplace(dir, display, s.desk.state, std::string{},
                std::vector<std::string>{"--open", crypto::format_endpoint_id(s.machine->id())}, env);
    ASSERT_TRUE(app->logged("the window has the keyboard focus")) << app->log();
    ASSERT_TRUE(app->logged("frames are presented by their changed parts")) << app->log();
  }
  ServedApp s;
  quorvel::testing::TempDir dir;
  std::optional<RunningApp> app;
  bool served = false;
};

}  // namespace quorvel::desktop::testing
