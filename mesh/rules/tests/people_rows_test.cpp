// Rows and names drawn from the rules: a person's row only for a number the
// document's people hold, machines named by id, devices picked by their ids.

#include <gtest/gtest.h>

#include <limits>

#include "mesh/rules/draft.hpp"

namespace quorvel::mesh::rules {
namespace {

Member member(std::uint8_t id, std::string name, std::optional<std::uint32_t> owner) {
  Member m;
  m.id.fill(id);
  m.name = std::move(name);
  m.owner = owner;
  return m;
}

TEST(PeopleRows, ARowOnlyForANumberAmongThePeople) {
  Document doc;
  doc.people = {{1, Role::Admin}, {2, Role::Member}};
  doc.devices = {member(1, "laptop", 1), member(2, "phone", 1), member(3, "box", 3)};
  const Entry ann{1, "ann@example.com", "Ann", 5}, bob{2, "bob@example.com", "Bob", 6},
      gone{3, "gone@example.com", "Gone", 7};

  auto row = user_from_entry(ann, doc);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (proto::User{"ann@example.com", "Ann", Role::Admin, 2, 5}));
  EXPECT_EQ(user_from_entry(bob, doc)->devices, 0u);
  // Devices name number 3, but the people do not: no row.
  EXPECT_FALSE(user_from_entry(gone, doc));
  const std::vector<Entry> entries{ann, gone, bob};
  const auto rows = users_from_directory(entries, doc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].email, "ann@example.com");
  EXPECT_EQ(rows[1].email, "bob@example.com");

  Draft draft;
  draft.document = doc;
  draft.directory.people = entries;
  EXPECT_FALSE(person_entry(draft, 3));
  EXPECT_EQ(person_entry(draft, 2)->name, "Bob");
}

}  // namespace
}  // namespace quorvel::mesh::rules
