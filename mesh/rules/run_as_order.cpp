#include "mesh/rules/run_as_order.hpp"

#include <algorithm>
#include <compare>

namespace quorvel::mesh::rules {

namespace {

// std::string compares its bytes as unsigned char, as the order wants.
std::strong_ordering scope_order(const proto::RunAsScope& a, const proto::RunAsScope& b) {
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (const auto* tag = std::get_if<proto::run_as_scope::Tag>(&a))
    return tag->tag.compare(std::get<proto::run_as_scope::Tag>(b).tag) <=> 0;
  if (const auto* machine = std::get_if<proto::run_as_scope::Machine>(&a))
    return machine->id <=> std::get<proto::run_as_scope::Machine>(b).id;
  return std::strong_ordering::equal;
}

}  // namespace

bool run_as_use_less(const proto::RunAsScope& scope_a, std::span<const std::string> programs_a,
                     const proto::RunAsScope& scope_b, std::span<const std::string> programs_b) {
  if (const auto by_scope = scope_order(scope_a, scope_b); by_scope != 0) return by_scope < 0;
  return std::lexicographical_compare(programs_a.begin(), programs_a.end(), programs_b.begin(), programs_b.end(),
                                      [](const std::string& x, const std::string& y) { return x.compare(y) < 0; });
}

}  // namespace quorvel::mesh::rules
