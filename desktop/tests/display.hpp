#pragma once
// A virtual display for one test: Xvfb picks a free display number itself
// (-displayfd), so that tests beside each other never meet; Mesa draws
// OpenGL in software (llvmpipe). Screenshots go to build/test-artifacts/.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "base/tests/program.hpp"

namespace quorvel::desktop::testing {

inline std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

class Display {
 public:
  Display(int width = 1400, int height = 900) {
    xvfb_ = std::make_unique<quorvel::testing::Program>(
        dir_.path(),
        std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                 "+extension", "GLX"},
        std::map<std::string, std::string>{}, "/usr/bin/Xvfb");
    if (!xvfb_->wait_for_lines(1, std::chrono::seconds(30))) return;
    name_ = ":";
    name_ += trim_line(xvfb_->out());
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // Runs an X tool (xdotool, import) against this display.
  quorvel::testing::Ran tool(const std::string& program, std::vector<std::string> args) {
    return quorvel::testing::run(dir_.path(), std::move(args), {{"DISPLAY", name_}}, program);
  }
  // Types `line` with xdotool into the window that has the keyboard, then Return.
  void type_line(const std::string& line) {
    tool("/usr/bin/xdotool", {"type", "--delay", "8", line});
    tool("/usr/bin/xdotool", {"key", "Return"});
  }
  // The whole screen as a PNG in build/test-artifacts/; whether it was taken.
  bool screenshot(const std::string& name) {
    const auto path = artifacts_dir() / (name + ".png");
    return tool("/usr/bin/import", {"-window", "root", path.string()}).status == 0;
  }

 private:
  static std::string_view trim_line(const std::string& text) {
    std::string_view v(text);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  }
  quorvel::testing::TempDir dir_;
  std::unique_ptr<quorvel::testing::Program> xvfb_;
  std::string name_;
};

}  // namespace quorvel::desktop::testing
