/*
 * Syncs the network's current signed rules, lets the caller edit a draft of them, signs the result
 * with the admin's key and proposes it. The first step that fails ends the run with its error.
 */
#include "control/world/next_rules.hpp"

namespace quorvel::testing {

Task<Result<void>> propose_next_rules(World& world, const WorldDevice& admin,
                                      std::function<void(mesh::rules::Document&)> change) {
  auto keeper = world.keeper(admin);
  auto current = co_await mesh::sync_signed_rules(admin.client, *keeper);
  if (!current) co_return fail(std::move(current).error());
  auto draft = mesh::rules::begin_draft(**current, admin.id(), mesh::rules::unix_now_ms());
  if (!draft) co_return fail(std::move(draft).error());
  change(draft->document);
  auto next = mesh::rules::make_next_version(std::move(*draft), current->get(), admin.endpoint->secret_key());
  if (!next) co_return fail(std::move(next).error());
  // An empty version means that the edit left the rules as they were; nothing is proposed then.
  if (!*next) co_return fail("the draft changed nothing");
  auto taken = co_await mesh::propose_rules(admin.client, *keeper, **current, **next);
  if (!taken) co_return fail(std::move(taken).error());
  if (!*taken) co_return fail("the version was not taken");
  co_return Result<void>{};
}

}  // namespace quorvel::testing
