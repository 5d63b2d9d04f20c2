#pragma once
// The person's app on a test's display (a process of the build), its
// window open on a terminal of the served machine "nas", and the screen's
// pixels as a person sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
