#include "desktop/app/app_state.hpp"

#include <algorithm>

namespace quorvel::desktop {

void toast(AppState& state, std::string text, Rgba colour, int seconds) {
  auto& toasts = state.toasts;
  toasts.erase(std::remove_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.text == text; }),
               toasts.end());
  toasts.push_back({std::move(text), colour, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)});
  if (toasts.size() > toasts_kept) toasts.erase(toasts.begin(), toasts.end() - toasts_kept);
}

}  // namespace quorvel::desktop
