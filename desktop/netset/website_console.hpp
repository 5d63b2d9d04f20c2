#pragma once
// The network's website console as an admin's app keeps it: whether the
// network has a website and a console is open there, the console that this
// app opened itself, and the wishes that console asks for. A wish takes
// effect only here, after a yes: it is described from this device's copy of
// the signed rules, shown in its own words, told to the control plane as a
// yes, carried out, and the website told how it went.
//
//   every frame (logic)   the jobs' outcomes taken, the state asked every
//                         5 s (console open or own session) or 20 s (page
//                         shown), the next wish watched every 2 s while the
//                         console this app opened stays open
//   wish                  watched -> taken (once per session) -> described
//                         -> in the dialog -> yes, no, or lapsed after 300 s
//   three wishes in a row without a yes end the console
//
// Wishes of a console that another device (or an earlier start of this app)
// opened are never taken: nobody here saw that console being opened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/state/page_jobs.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "proto/console.hpp"
#include "web/wish_view.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

using ConsoleClock = std::chrono::steady_clock;

inline constexpr auto console_poll_open = std::chrono::seconds(5);
inline constexpr auto console_poll_page = std::chrono::seconds(20);
inline constexpr auto console_request_limit = std::chrono::seconds(20);
inline constexpr auto wish_watch_gap = std::chrono::seconds(2);
inline constexpr auto console_file_lasts = std::chrono::seconds(120);
inline constexpr auto console_opening_lasts = std::chrono::seconds(150);
inline constexpr auto wish_lasts = std::chrono::seconds(300);
inline constexpr auto own_console_lasts = std::chrono::hours(8);
inline constexpr std::uint32_t wishes_without_yes_limit = 3;

inline constexpr std::string_view console_file_name = "console.html";

// Something made because the website asked for it, shown once.
struct MadeOnWish {
  std::optional<std::uint64_t> expires_ms;
  std::string label;
  std::string text;
};

// A wish as the dialog shows it.
struct DescribedWish {
  proto::AskedWish wish;
  web::WishView view;  // its error: what this app cannot do, no yes possible
  ConsoleClock::time_point arrived{};
  std::optional<ConsoleClock::time_point> first_shown;
};

// What a yes came to.
struct YesOutcome {
  std::string summary;
  std::optional<std::string> problem;
  std::optional<std::string> report_failure;  // the website was not told
  std::vector<MadeOnWish> made;
};

// The console that the state asked before this app opened one.
struct OpenedLink {
  std::optional<proto::OpenConsole> before;
  std::string link;
};

namespace own_console {
struct None {};
struct Opening {
  std::optional<proto::OpenConsole> before;
  ConsoleClock::time_point deadline;
};
struct Opened {
  proto::OpenConsole console;
  std::vector<std::uint64_t> taken;
  ConsoleClock::time_point opened_at;
  std::uint32_t without_yes = 0;
};
}  // namespace own_console
using OwnConsole = std::variant<own_console::None, own_console::Opening, own_console::Opened>;

struct WebsiteLooking {};
struct NoWebsite {};
using WebsiteKnown = std::variant<WebsiteLooking, NoWebsite, std::string>;

struct ConsoleOwner {
  proto::Bytes32 network{};
  proto::EndpointId device{};
  bool operator==(const ConsoleOwner&) const = default;
};

struct WebsiteConsole {
  std::optional<ConsoleOwner> owner;
  WebsiteKnown website = WebsiteLooking{};
  std::optional<proto::OpenConsole> console_open;
  std::optional<std::string> error;
  OwnConsole own = own_console::None{};
  std::optional<std::pair<std::filesystem::path, ConsoleClock::time_point>> page_file;
  std::optional<std::string> other_address;
  std::optional<DescribedWish> wish;
  std::optional<std::vector<MadeOnWish>> outcome;
  std::optional<ConsoleClock::time_point> last_state_ask, last_watch_start, describe_started;
  std::uint64_t last_page_pass = 0;
  bool changed = false;
  // The releases that an Update wish's lines compare versions with; its own,
  // only the describe job touches it.
  std::shared_ptr<mesh::ReleaseCache> releases = std::make_shared<mesh::ReleaseCache>();

  std::optional<UiJob<proto::console_answer::State>> state_job;
  std::optional<UiJob<OpenedLink>> open_job;
  std::optional<UiJob<NoValue>> end_job;
  std::optional<UiJob<std::optional<proto::AskedWish>>> watch_job;
  std::optional<UiJob<DescribedWish>> describe_job;
  std::optional<UiJob<bool>> no_job;  // whether the console was ended
  std::optional<UiJob<YesOutcome>> yes_job;

  bool own_opened_now(ConsoleClock::time_point now) const;
  bool requests_running() const { return open_job.has_value() || end_job.has_value(); }
};

// Once per frame, before drawing.
// How a wish went, as the website is told: Done with the message, or, with
// a failure, Failed with the message (if something was done first) and
// " Then this failed: " before the failure. More than 400 bytes are cut at
// a character's start at or before byte 400, and "..." follows.
proto::WishOutcome wish_answer_text(std::string_view message, std::optional<std::string_view> failure);

void run_website_console(DesktopApp& app, UiContext& ui);
// The console's dialogs over every page: the wish, another address, what
// was made on a wish.
void website_console_dialogs(DesktopApp& app, UiContext& ui);
// The Console page's body, inside its card.
void console_info(DesktopApp& app, UiContext& ui);

// ---- texts ---------------------------------------------------------------------------

// The page the browser is given, with the one-time link in it.
std::string console_page_text(std::string_view link);
// "less than a minute", "1 minute", "n minutes", "n hours", "n days".
std::string time_left_text(std::uint64_t left_ms);
// Whole minutes, rounded up, before a wish that arrived `since` ago lapses;
// a started second counts as gone.
std::uint64_t wish_minutes_left(ConsoleClock::duration since);
// The dialog's title for the wish.
std::string_view wish_title(const DescribedWish& wish);

}  // namespace quorvel::desktop
