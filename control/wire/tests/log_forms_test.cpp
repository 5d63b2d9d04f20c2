/*
 * Pins the text form of logged values, on one line by default and spread over indented lines when
 * the second argument is true.
 */
#include "control/wire/log_forms.hpp"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

TEST(LogForms, OldDomainAndApprovalInDeclaredOrder) {
  const proto::dns::OldDomain old{"x", 5};
  EXPECT_EQ(log_form(old), "OldDomain { label: \"x\", until_ms: 5 }");
  EXPECT_EQ(log_form(old, true), "OldDomain {\n    label: \"x\",\n    until_ms: 5,\n}");

  // The subnet is assigned first but must be printed after machine: the order belongs to the form,
  // not to the assignments.
  mesh::rules::Approval approval;
  approval.subnet = *proto::Subnet::parse("10.1.0.0/16");
  approval.id = 7;
  approval.machine.fill(1);
  const std::string text = log_form(approval);
  // A match with rfind at position 0 means that the text starts with this prefix.
  EXPECT_EQ(text.rfind("Approval { id: 7, machine: [1, 1, ", 0), 0u) << text;
  const auto machine_at = text.find("machine: ");
  const auto subnet_at = text.find("subnet: ");
  ASSERT_NE(subnet_at, std::string::npos) << text;
  EXPECT_LT(machine_at, subnet_at);
  EXPECT_EQ(text.substr(text.size() - 2), " }");
  const std::string multi = log_form(approval, true);
  EXPECT_EQ(multi.rfind("Approval {\n    id: 7,\n    machine: [", 0), 0u) << multi;
  EXPECT_EQ(multi.substr(multi.size() - 2), "\n}");
}

}  // namespace
}  // namespace quorvel::wire
