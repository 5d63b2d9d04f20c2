#pragma once
// The state of the pages that run the network's settings and this
// device's: the Joining and Relays tabs with their dialogs, and the trust
// prompt of the Who decides tab.

#include <functional>

#include "desktop/netset/network_settings.hpp"
#include "desktop/netset/trust_prompt.hpp"
#include "desktop/netset/website_console.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

struct SettingsPages {
  NetworkSettingsState network;
  // The one trust dialog, over whatever page is shown.
  std::optional<TrustPrompt> trust;
  // The website console and its wishes, kept whichever page is shown.
  WebsiteConsole console;
  // The Settings page reads the autostart entry again when it comes back
  // into view.
  std::uint64_t settings_drawn_frame = 0;
};

// The body of the Joining or Relays tab, given the loaded data and the
// width it may use.
using SettingsBody = std::function<void(const NetworkPageData& data, float width)>;

// Once per frame while the Joining or Relays tab is shown: keeps the data
// fresh, takes the jobs' outcomes, draws the body and the open dialog, and
// starts the dialog's job on its submit.
void network_settings_jobs(DesktopApp& app, UiContext& ui, const SettingsBody& body);

// Starts a change of the page (replacing the one that runs) with the
// application's client and network; false outside a network.
using ChangeJob = std::function<Task<Result<std::string>>(mesh::RulesClient client, proto::Bytes32 network)>;
bool start_settings_change(DesktopApp& app, UiContext& ui, const ChangeJob& job);

// The access lifetime card's content.
void access_lifetime_section(DesktopApp& app, UiContext& ui, const proto::NetworkSettings& settings);

}  // namespace quorvel::desktop
