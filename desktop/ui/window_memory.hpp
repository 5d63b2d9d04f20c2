#pragma once
// The window's memory: small values that any part of the interface keeps
// between frames under an id, outside the application's own objects (which
// window is open, on what). An entry is its id and its value's type: the
// same id with another type is another entry. Nothing of it is saved; it
// lives as long as the window's toolkit context and starts empty with it.
// Window thread only, inside or between that window's frames.

#include <imgui.h>

#include <any>
#include <optional>
#include <string_view>
#include <typeindex>

namespace quorvel::desktop {

// The id of a text alone, whatever window or id stack is current.
ImGuiID ui_memory_key(std::string_view text);

namespace window_memory_parts {
// The current context's entry, made empty on `create` when missing; null
// when it is missing and not made.
std::any* slot(ImGuiID key, std::type_index type, bool create);
void erase(ImGuiID key, std::type_index type);
}  // namespace window_memory_parts

template <class T>
std::optional<T> ui_memory_value(ImGuiID key) {
  const std::any* found = window_memory_parts::slot(key, typeid(T), false);
  if (!found) return std::nullopt;
  return std::any_cast<const T&>(*found);
}

template <class T>
void set_ui_memory_value(ImGuiID key, T value) {
  if (std::any* slot = window_memory_parts::slot(key, typeid(T), true)) *slot = std::move(value);
}

template <class T>
void remove_ui_memory_value(ImGuiID key) {
  window_memory_parts::erase(key, typeid(T));
}

}  // namespace quorvel::desktop
