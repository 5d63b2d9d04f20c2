/*
 * Keeps values under an id and a type in one map for each ImGui context, reached through whichever
 * context is current. slot and erase are the type-erased half of the header's templates, and both
 * go through memory_of_current, which arranges the clean-up when it makes a map.
 */
#include "desktop/ui/window_memory.hpp"

#include <imgui_internal.h>

#include <map>
#include <unordered_map>
#include <utility>

namespace quorvel::desktop {

namespace {

using Memory = std::map<std::pair<ImGuiID, std::type_index>, std::any>;

// One memory for each toolkit context; a context's goes when it is
// destroyed, so that a later context at the same address starts empty.
std::unordered_map<ImGuiContext*, Memory>& memories() {
  static std::unordered_map<ImGuiContext*, Memory> all;
  return all;
}

Memory* memory_of_current(bool create) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context) return nullptr;
  auto& all = memories();
  if (auto it = all.find(context); it != all.end()) return &it->second;
  if (!create) return nullptr;
  // Hooked once for a context, since this point is reached only while it has no map yet.
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = [](ImGuiContext* ended, ImGuiContextHook*) { memories().erase(ended); };
  ImGui::AddContextHook(context, &hook);
  return &all[context];
}

}  // namespace

ImGuiID ui_memory_key(std::string_view text) { return ImHashStr(text.data(), text.size(), 0); }

namespace window_memory_parts {

std::any* slot(ImGuiID key, std::type_index type, bool create) {
  Memory* memory = memory_of_current(create);
  if (!memory) return nullptr;
  const auto at = std::pair{key, type};
  // operator[] makes an empty std::any for a new pair; std::map keeps its address valid while
  // other entries come and go.
  if (create) return &(*memory)[at];
  auto it = memory->find(at);
  return it == memory->end() ? nullptr : &it->second;
}

void erase(ImGuiID key, std::type_index type) {
  if (Memory* memory = memory_of_current(false)) memory->erase(std::pair{key, type});
}

}  // namespace window_memory_parts

}  // namespace quorvel::desktop
