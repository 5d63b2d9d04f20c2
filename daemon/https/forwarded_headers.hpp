#pragma once
// The headers a request carries on to the local web service: the client's
// hop-by-hop headers go, X-Forwarded-Proto, -For and -Host say that it came
// over HTTPS from which address for which host, and Host is what the front
// asks for. An upgrade (WebSocket) keeps Connection and Upgrade.

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>

#include "daemon/https/served_fronts.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::daemon::https {

bool is_upgrade_request(const boost::beast::http::fields& headers);

void rewrite_forwarded_headers(boost::beast::http::fields& headers, const ServedFront& front,
                               const proto::IpAddr& client, const std::optional<std::string>& server_name);

}  // namespace quorvel::daemon::https
