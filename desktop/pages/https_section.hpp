#pragma once
// The HTTPS section of the Names tab: the network's HTTPS switch, its
// authorities and whether this computer trusts them, each machine's
// certificate, and for admins the web apps that machines serve over HTTPS
// under the network's names, with the dialog that serves another.

#include <string>

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

void https_section(DesktopApp& app, UiContext& ui, const std::string& domain);

}  // namespace quorvel::desktop
