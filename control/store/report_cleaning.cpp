/*
 * Passes the free texts of three reported values through `clean_text` and returns new values, with
 * the other fields of a half or a report carried over unchanged.
 */
#include "control/store/report_cleaning.hpp"

#include "base/clean_text.hpp"

namespace quorvel::store {

proto::DeviceInfo clean_device_info(const proto::DeviceInfo& info) {
  return proto::DeviceInfo{
      clean_text(info.hostname, max_device_text_bytes),
      clean_text(info.os, max_device_text_bytes),
      clean_text(info.arch, max_device_text_bytes),
      clean_text(info.version, max_device_text_bytes),
  };
}

proto::Half clean_half(const proto::Half& half) {
  proto::Half out = half;
  // Any other kind of way is returned as it came.
  if (auto* relayed = std::get_if<proto::way::Relayed>(&out.way))
    relayed->relay = clean_text(relayed->relay, max_relay_text_bytes);
  return out;
}

proto::Report clean_run_as_report(proto::Report report) {
  // The guard matters: `resize` would pad a shorter list with empty accounts, so 3 stay 3 while 70
  // become 64.
  if (report.accounts.size() > max_reported_accounts) report.accounts.resize(max_reported_accounts);
  for (auto& account : report.accounts) {
    account.name = clean_text(account.name, max_account_name_bytes);
    if (account.problem) account.problem = clean_text(*account.problem, max_report_problem_bytes);
  }
  if (report.problem) report.problem = clean_text(*report.problem, max_report_problem_bytes);
  return report;
}

}  // namespace quorvel::store
