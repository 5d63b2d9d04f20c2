#pragma once
// The next version of a network's signed rules, made by its admin: the
// tests change the current document and propose the result.

#include <functional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/world/world.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::testing {

// `admin` proposes the version that `change` makes of the current one;
// fails when it changed nothing or the control plane did not take it.
inline Task<Result<void>> propose_next_rules(World& world, const WorldDevice& admin,
                                             std::function<void(mesh::rules::Document&)> change) {
  auto keeper = world.keeper(admin);
  auto current = co_await mesh::sync_signed_rules(admin.client, *keeper);
  if (!current) co_return fail(std::move(current).error());
  auto draft = mesh::rules::begin_draft(**current, admin.id(), mesh::rules::unix_now_ms());
  if (!draft) co_return fail(std::move(draft).error());
  change(draft->document);
  auto next = mesh::rules::make_next_version(std::move(*draft), current->get(), admin.endpoint->secret_key());
  if (!next) co_return fail(std::move(next).error());
  if (!*next) co_return fail("the draft changed nothing");
  auto taken = co_await mesh::propose_rules(admin.client, *keeper, **current, **next);
  if (!taken) co_return fail(std::move(taken).error());
  if (!*taken) co_return fail("the version was not taken");
  co_return Result<void>{};
}

}  // namespace quorvel::testing
