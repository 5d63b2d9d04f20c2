#pragma once
// This device's side of quorvel/https/1, one request a connection:
//
//   client -> control   HttpsRequest   0 Ask | 1 Mine | 2 List | 3 Give | 4 Serving | 5 AllServing
//   control -> client   HttpsAnswer    0 Done | 1 Mine | 2 List | 3 Refused | 4 Serving
//
// The connection is closed with 0 "done" whatever the outcome.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::mesh::https {

inline constexpr std::string_view https_protocol_name = "quorvel/https/1";
inline constexpr std::string_view https_log_target = "quorvel_mesh::https";

// Under the client's time limit. Errors: "the control plane does not answer
// about certificates; it may need a newer Quorvel" (connecting or the
// exchange failed; the failure behind it), "the control plane does not
// answer" (the limit passed), the text of a Refused answer.
Task<Result<proto::HttpsAnswer>> ask_https(const RulesClient& client, proto::HttpsRequest request);

// Every machine's entry of the network (admins only).
Task<Result<std::vector<proto::Entry>>> list_certificates(const RulesClient& client);

// "unexpected answer: " and the answer's debugging form.
Error unexpected_https_answer(const proto::HttpsAnswer& answer);

}  // namespace quorvel::mesh::https
