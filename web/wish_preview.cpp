/*
 * Completes the view of a wish with version lines under the items of its Update changes. The rules
 * are read first, and a failure there, or a view that already holds an error, ends the work before
 * any computer is asked. After that the Updates are taken one at a time, and a failed question
 * costs only the lines of its own item.
 */
#include "web/wish_preview.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::web {

namespace {

std::vector<std::string> version_lines(const mesh::VersionOverview& overview) {
  std::vector<std::string> lines;
  for (const mesh::VersionRow& row : overview.rows) {
    // Gives, for example, "web1 has 1.4, the newest is 1.5." and then at most one further
    // sentence; being offline wins over having nothing to update.
    std::string line = fmt::format("{} has {}", plain_text(row.name, plain_name_chars),
                                   plain_text(row.version, plain_name_chars));
    if (row.newest) line += fmt::format(", the newest is {}", plain_text(*row.newest, plain_name_chars));
    line += ".";
    if (!row.online)
      line += " It is offline and updates when it is back.";
    else if (!row.has_update)
      line += " It has nothing to update.";
    lines.push_back(std::move(line));
  }
  if (overview.release_failure) lines.emplace_back("The newest release is not known now.");
  return lines;
}

}  // namespace

Task<WishView> describe_wish(const WishEnv& env, mesh::ReleaseCache& releases, crypto::EndpointId release_key,
                             const proto::AskedWish& wish) {
  static const Logger log = log_for(wish_log_target);
  auto preview = co_await preview_wish(env, wish);
  if (!preview) {
    log.debug("reading the rules for a wish: {}", preview.error().text());
    WishView unreadable;
    unreadable.error = std::string(cannot_read_rules_text);
    co_return unreadable;
  }
  WishView view = std::move(*preview);
  if (view.error) co_return view;
  // A view can end with an item for all changes together, which has no change of its own, so the
  // smaller count keeps i valid in both lists.
  const std::size_t count = std::min(view.items.size(), wish.changes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto* update = std::get_if<proto::wish_change::Update>(&wish.changes[i]);
    if (!update) continue;
    std::vector<std::string> ids;
    for (const auto& id : update->devices) ids.push_back(crypto::to_hex(id));
    // Always engaged here: an Update that names no device passes an empty list, not nullopt.
    std::optional<std::vector<std::string>> wanted = std::move(ids);
    // The call and the wait are two statements: g++ 12 destroys the
    // argument temporaries of an awaited call twice.
    auto asking = mesh::newest_releases(env.client, releases, release_key, std::move(wanted));
    auto overview = co_await std::move(asking);
    auto& lines = view.items[i].lines;
    if (!overview) {
      log.debug("asking the computers about their versions: {}", overview.error().text());
      lines.emplace_back("The computers could not be asked about their versions.");
      continue;
    }
    for (auto& line : version_lines(*overview)) lines.push_back(std::move(line));
  }
  co_return view;
}

}  // namespace quorvel::web
