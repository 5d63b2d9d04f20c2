#include "desktop/ui/address_opening.hpp"

#include <optional>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/control/browser_address.hpp"

namespace quorvel::desktop {

// The window's default: the desktop's opener, started and left to run.
Result<void> UiContext::open_address(std::string address) { return mesh::open_browser(address); }

namespace {

struct Unopened {
  std::string address;
  std::string error;
};

// Window thread only, as the frames that draw it.
std::optional<Unopened>& unopened() {
  static std::optional<Unopened> kept;
  return kept;
}

}  // namespace

void open_address_or_explain(UiContext& ui, std::string address) {
  auto opened = ui.open_address(address);
  if (!opened) unopened() = Unopened{std::move(address), opened.error().text()};
}

void unopened_address_dialog() {
  auto& kept = unopened();
  if (!kept) return;
  bool close = false;
  const bool open = modal_dialog("unopened-address", "The address did not open", 480, [&](bool&) {
    muted_label(as_sentence(kept->error));
    vspace(6);
    plain_label("Copy it and open it in your browser:");
    code_box(kept->address, "the address");
    vspace(8);
    if (plain_button(std::nullopt, "Close")) close = true;
  });
  if (!open || close) kept.reset();
}

}  // namespace quorvel::desktop
