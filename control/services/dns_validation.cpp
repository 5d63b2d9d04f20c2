#include "control/services/dns_validation.hpp"

#include "proto/dns_checks.hpp"

// The checks themselves live with the DNS records, so that the server, the
// admins' pages and the website wishes give the same sentences.

namespace quorvel::services {

namespace {

proto::Ranges ranges_of(const store::NetworkRanges& ranges) {
  proto::Ranges out;
  out.v4.octets = ranges.v4;
  out.v6.octets = ranges.v6;
  return out;
}

template <class T>
expected<T, std::string> as_sentence(Result<T> r) {
  if (!r) return unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

DnsChecked validate_dns_settings(proto::dns::DnsSettings settings) {
  return as_sentence(proto::dns::validate_dns_settings(std::move(settings)));
}

std::optional<std::string> check_dns_in_network(const proto::dns::DnsSettings& settings,
                                                const store::NetworkRanges& ranges, std::string_view label) {
  auto r = proto::dns::check_dns_in_network(settings, ranges_of(ranges), label);
  if (!r) return r.error().text();
  return std::nullopt;
}

expected<std::string, std::string> normalize_domain_label(std::string_view text) {
  return as_sentence(proto::dns::normalize_domain_label(text));
}

}  // namespace quorvel::services
