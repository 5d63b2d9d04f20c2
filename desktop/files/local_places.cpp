#include "desktop/files/local_places.hpp"

#include <cstdlib>
#include <fstream>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "desktop/files/portal_chooser.hpp"
#include "desktop/files/local_files.hpp"

namespace quorvel::desktop::files {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> xdg_download_dir() {
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    config = c;
  else if (auto home = home_folder())
    config = *home / ".config";
  else
    return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  for (std::string text; std::getline(in, text);) {
    // A file written on another system may end its lines in CR LF.
    const std::string_view line = trim(text);
    if (!line.starts_with(key)) continue;
    std::string value(line.substr(key.size()));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      auto home = home_folder();
      if (!home) return std::nullopt;
      value = home->string() + value.substr(5);
    }
    // The settings hold "$HOME/..." or a whole path; a relative one would
    // name a folder of whatever the working folder is.
    if (value.empty() || value.front() != '/') return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

namespace {

// zenity's file selection for the request, zenity found on the person's
// PATH: the chosen paths (none when the person cancelled), or nullopt when
// zenity is not there, there is no display, or it could show no dialog.
std::optional<std::vector<fs::path>> ask_zenity(const ChooserRequest& request) {
  // A dialog program shows nothing without a display to show it on.
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
  std::vector<std::string> args{"--file-selection", "--title=" + request.title};
  const fs::path folder = request.folder ? *request.folder : fs::path();
  switch (request.kind) {
    case ChooserKind::open_files:
      args.insert(args.end(), {"--multiple", "--separator=\n"});
      if (!folder.empty()) args.push_back("--filename=" + (folder / "").string());
      break;
    case ChooserKind::open_folder:
      args.push_back("--directory");
      if (request.name) args.push_back("--filename=" + *request.name);
      break;
    case ChooserKind::save_file:
      args.insert(args.end(), {"--save", "--confirm-overwrite"});
      args.push_back("--filename=" + (folder / request.name.value_or("")).string());
      break;
  }
  auto ran = run_command_unchecked(Command{"zenity", std::move(args), session_environment()});
  if (!ran) return std::nullopt;
  std::vector<fs::path> out;
  // 1: the person closed the dialog. Any other failure: it showed none.
  if (ran->status == 1) return out;
  if (ran->status != 0) return std::nullopt;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto line = rest.substr(0, end); !line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// One request of the person: the portal where it answers, else zenity, on
// a blocking-pool thread (a dialog can stay open for minutes). Nothing
// chosen sooner than a person could answer means nobody was asked.
Task<Result<std::vector<fs::path>>> run_chooser(ChooserRequest request) {
  const auto start = std::chrono::steady_clock::now();
  auto chosen = co_await run_blocking([&request] {
    auto got = ask_portal(request);
    if (!got) got = ask_zenity(request);
    return got;
  });
  if (!chosen || (chosen->empty() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150)))
    co_return fail(std::string(no_chooser_text));
  co_return std::move(*chosen);
}

// The one path of a folder or save choice. It counts only when absolute: a
// relative one would land in the app's working folder, where the person
// never looks.
Result<std::optional<fs::path>> one_path(Result<std::vector<fs::path>> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (got->empty() || !got->front().is_absolute()) return std::optional<fs::path>{};
  return std::optional<fs::path>{got->front()};
}

}  // namespace

const fs::path& init_downloads_folder() {
  static const fs::path folder = [] {
    if (auto xdg = xdg_download_dir()) return *xdg;
    if (auto home = home_folder()) return *home / "Downloads";
    return fs::path(".");
  }();
  return folder;
}

Task<Result<std::optional<fs::path>>> choose_save_path(fs::path folder, std::string name) {
  ChooserRequest request{ChooserKind::save_file, "Save as", std::nullopt, std::move(name)};
  if (!folder.empty()) request.folder = std::move(folder);
  co_return one_path(co_await run_chooser(std::move(request)));
}

Task<Result<std::optional<fs::path>>> choose_download_folder(fs::path folder) {
  std::string name = utf8_lossy(folder.native());
  if (!name.ends_with('/')) name += '/';
  ChooserRequest request{ChooserKind::open_folder, "Choose a folder to download to", std::nullopt, std::move(name)};
  if (!folder.empty()) request.folder = std::move(folder);
  co_return one_path(co_await run_chooser(std::move(request)));
}

Task<Result<std::vector<fs::path>>> choose_upload_files() {
  return run_chooser(ChooserRequest{ChooserKind::open_files, "Choose files to upload", std::nullopt, std::nullopt});
}

UiJob<NoValue> open_folder_job(boost::asio::any_io_executor executor, std::shared_ptr<Repainter> repaint,
                               fs::path path) {
  return spawn_ui_job<NoValue>(executor, std::move(repaint), [](fs::path path) -> Task<Result<NoValue>> {
    auto opened = co_await run_blocking([&path] { return open_folder(path); });
    if (!opened) co_return fail(std::move(opened).error());
    co_return NoValue{};
  }(std::move(path)));
}

}  // namespace quorvel::desktop::files
