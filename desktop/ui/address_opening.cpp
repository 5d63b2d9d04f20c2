#include "desktop/ui/address_opening.hpp"

#include <optional>
#include <string_view>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/control/browser_address.hpp"

namespace quorvel::desktop {

namespace {

// The e-mail address of a "mailto:" address (the scheme in any case), without
// what follows a "?" (a subject, a body): what a person types into the
// recipient's field.
std::optional<std::string> mail_address_of(std::string_view address) {
  constexpr std::string_view scheme = "mailto:";
  if (address.size() < scheme.size() || lower(address.substr(0, scheme.size())) != scheme) return std::nullopt;
  const std::string_view rest = address.substr(scheme.size());
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace

// The window's default: the desktop's opener, started and left to run. It
// hands an e-mail address to the person's e-mail program, not to a browser.
Result<void> UiContext::open_address(std::string address) {
  if (!mail_address_of(address)) return mesh::open_browser(address);
  auto started = mesh::start_opener(std::string(mesh::desktop_opener), address);
  if (!started) return fail(std::move(started).error().context("no e-mail program opened"));
  return {};
}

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
    if (auto mail = mail_address_of(kept->address)) {
      plain_label("Copy the address and write to it from your e-mail program:");
      code_box(*mail, "the e-mail address");
    } else {
      plain_label("Copy it and open it in your browser:");
      code_box(kept->address, "the address");
    }
    vspace(8);
    if (plain_button(std::nullopt, "Close")) close = true;
  });
  if (!open || close) kept.reset();
}

}  // namespace quorvel::desktop
