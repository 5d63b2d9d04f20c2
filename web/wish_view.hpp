#pragma once
// What the admin is shown of one whole wish: an item for each change, and
// what the changes together do to access between devices, which no single
// change shows (who gets or loses which permissions or ports on which
// machine, and whether commands or a shell become allowed on every machine).
// A wish is described when it is shown, with placeholder keys, again when
// the admin says yes, and once more inside the edit with the real keys.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh/rules/draft.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/console.hpp"
#include "web/change_view.hpp"

namespace quorvel::web {

struct WishItem {
  std::string title;
  std::vector<std::string> lines;
  std::optional<std::string> code;
  bool stands_out = false;
};

struct WishView {
  std::vector<WishItem> items;
  // The devices that the wish's Approve changes let in, in their order.
  std::vector<proto::Waiting> waiting;
  // When present the wish is not put as a question: no yes is possible.
  std::optional<std::string> error;
  bool stands_out = false;
};

struct WishDescription {
  WishView view;
  // The draft after every change that could be applied.
  mesh::rules::Draft draft;
  std::vector<ChangeView> changes;
};

inline constexpr std::size_t max_access_lines = 8;

// One key per change, taken position by position. Never fails: a change
// that fails leaves no trace in the draft and becomes an item of its own;
// the first failure is the view's error.
WishDescription describe_wish(const WishContext& context, std::span<const proto::WishChange> changes,
                              std::span<const proto::Bytes32> keys);
// With the key of change j all bytes (j mod 255) + 1; only the view. No text
// of a view holds a key.
WishView describe_wish_for_asking(const WishContext& context, std::span<const proto::WishChange> changes);

// The permissions and port text that device `from` has on device `to` in
// one version of the rules at `time_ms`: nothing unless `from` is a person's
// device whose access has not lapsed and `to` a machine.
struct Access {
  std::uint8_t permissions = 0;
  std::string ports;  // "none" when empty
  bool operator==(const Access&) const = default;
};
Access device_access(const mesh::rules::Document& document, const proto::EndpointId& from, const proto::EndpointId& to,
                     std::uint64_t time_ms);

using mesh::rules::selector_matches;

}  // namespace quorvel::web
