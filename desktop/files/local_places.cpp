#include "desktop/files/local_places.hpp"

#include <cstdlib>
#include <fstream>

#include "base/command.hpp"

namespace quorvel::desktop::files {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// The value of XDG_DOWNLOAD_DIR="$HOME/..." in user-dirs.dirs.
std::optional<fs::path> xdg_download_dir() {
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) config = c;
  else if (auto home = home_folder()) config = *home / ".config";
  else return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      auto home = home_folder();
      if (!home) return std::nullopt;
      value = home->string() + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

// zenity's answer: the chosen lines, none when the person cancelled (exit
// 1 after a while), and the no-chooser text when it is not there.
Task<Result<std::optional<std::string>>> run_zenity(std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  Command command;
  command.program = "zenity";
  command.args = std::move(args);
  auto ran = co_await run_command_async(std::move(command));
  if (!ran) {
    if (ran.error().kind() == ErrorKind::not_found || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150))
      co_return fail(std::string(no_chooser_text));
    co_return std::optional<std::string>{};
  }
  if (ran->status != 0) co_return std::optional<std::string>{};
  std::string out = ran->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{out};
}

}  // namespace

fs::path default_download_folder() {
  if (auto xdg = xdg_download_dir()) return *xdg;
  if (auto home = home_folder()) return *home / "Downloads";
  return ".";
}

std::string tilde_path(const fs::path& path) {
  auto home = home_folder();
  if (home) {
    auto h = home->begin();
    auto p = path.begin();
    for (; h != home->end() && p != path.end() && *h == *p; ++h, ++p) {
    }
    if (h == home->end() && p != path.end()) {
      fs::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      return "~/" + rest.string();
    }
  }
  return path.string();
}

Task<Result<std::optional<fs::path>>> choose_save_path(fs::path folder, std::string name) {
  // Built before the call: g++ 12 cannot take a braced list as a
  // coroutine's argument.
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite",
                                "--filename=" + (folder / name).string()};
  auto got = co_await run_zenity(std::move(args));
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got || (*got)->empty() || (*got)->front() != '/') co_return std::optional<fs::path>{};
  co_return std::optional<fs::path>{fs::path(**got)};
}

Task<Result<std::optional<fs::path>>> choose_download_folder(fs::path folder) {
  std::vector<std::string> args{"--file-selection", "--directory", "--filename=" + folder.string() + "/"};
  auto got = co_await run_zenity(std::move(args));
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got || (*got)->empty() || (*got)->front() != '/') co_return std::optional<fs::path>{};
  co_return std::optional<fs::path>{fs::path(**got)};
}

Task<Result<std::vector<fs::path>>> choose_upload_files() {
  std::vector<std::string> args{"--file-selection", "--multiple", "--separator=\n"};
  auto got = co_await run_zenity(std::move(args));
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::vector<fs::path> out;
  if (!*got) co_return out;
  std::string_view rest = **got;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto line = rest.substr(0, end); !line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  co_return out;
}

}  // namespace quorvel::desktop::files
