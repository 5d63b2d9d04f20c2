#pragma once
// How two records print in log lines: the record's name and its fields in
// declared order, texts quoted, numbers in decimal; the alternate form puts
// every field on a line of its own (proto/diag.hpp):
//
//   OldDomain { label: "x", until_ms: 5 }
//   Approval { id: 1, machine: [...], subnet: 10.1.0.0/16 }

#include <string>

#include "mesh/rules/document.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::wire {

std::string log_form(const mesh::rules::Approval& approval, bool alternate = false);
std::string log_form(const proto::dns::OldDomain& old_domain, bool alternate = false);

}  // namespace quorvel::wire
