#pragma once
// Addresses (a web page, an e-mail) that the app opens in the person's own
// program for them. Where no program here opens one, a dialog says why and
// holds the address to copy, so that the person can open it by hand.

#include <string>

namespace quorvel::desktop {

class UiContext;

// Opens `address` through the window; a failure is kept for the dialog.
void open_address_or_explain(UiContext& ui, std::string address);
// The dialog of the last address that did not open, while it is kept;
// drawn once a frame over the page.
void unopened_address_dialog();

}  // namespace quorvel::desktop
