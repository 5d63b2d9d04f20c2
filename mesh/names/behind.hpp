#pragma once
// Hosts behind a machine, by name: the names of a machine's own network
// resolve only there, so the machine is asked.
//
//   device -> machine   BehindRequest  0 Lookup(name)        then the device finishes its side
//   machine -> device   BehindAnswer   0 Addresses(ip[]) | 1 Accepted | 2 Refused(text), at most 4096 bytes
//   device              closes the connection with 0 "done"
//
// Machines are asked one after the other, 20 seconds each, never at once;
// an address counts only inside a subnet approved for the machine that found it.

#include <string>
#include <vector>

#include "mesh/names/topic.hpp"
#include "mesh/rules/document.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh::names {

inline constexpr std::string_view behind_protocol_name = "quorvel/behind/1";
inline constexpr std::size_t max_behind_answer_bytes = 4096;
inline constexpr auto behind_question_limit = std::chrono::seconds(20);

// The usable addresses the machine found, in its order; never empty.
Task<Result<std::vector<proto::IpAddr>>> ask_behind_machine(const Link& link, proto::EndpointId machine,
                                                            std::string name);
Task<Result<std::vector<proto::IpAddr>>> find_host_behind(const Link& link, std::vector<proto::EndpointId> machines,
                                                          std::vector<rules::Approval> approvals, std::string name);

}  // namespace quorvel::mesh::names
