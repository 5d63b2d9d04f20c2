#pragma once
// Free texts that devices report about themselves are kept and shown to
// other members, so they are cleaned before they are stored: control
// characters dropped, then cut at a byte limit on a character boundary
// (base/clean_text.hpp). Cleaning never refuses a report. It belongs to the
// store, which cleans what it enrols and keeps.
//
//   DeviceInfo   hostname, os, arch, version        256 bytes each
//   Half         the relay of a Relayed way         256 bytes
//   run-as       the first 64 accounts; each name 40 bytes, each problem
//   Report       512 bytes; the report's problem 512 bytes

#include <cstddef>

#include "proto/half.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

inline constexpr std::size_t max_device_text_bytes = 256;
inline constexpr std::size_t max_relay_text_bytes = 256;
inline constexpr std::size_t max_reported_accounts = 64;
inline constexpr std::size_t max_account_name_bytes = 40;
inline constexpr std::size_t max_report_problem_bytes = 512;

proto::DeviceInfo clean_device_info(const proto::DeviceInfo& info);
proto::Half clean_half(const proto::Half& half);
proto::Report clean_run_as_report(proto::Report report);

}  // namespace quorvel::store
