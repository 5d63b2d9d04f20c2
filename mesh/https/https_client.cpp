#include "mesh/https/https_client.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/question.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh::https {

namespace {

constexpr std::string_view no_certificates =
    "the control plane does not answer about certificates; it may need a newer Quorvel";

}  // namespace

Error unexpected_https_answer(const proto::HttpsAnswer& answer) {
  return Error(fmt::format("unexpected answer: {}", proto::diag_text(answer)));
}

Task<Result<proto::HttpsAnswer>> ask_https(const RulesClient& client, proto::HttpsRequest request) {
  const proto::HttpsRequest asked = std::move(request);
  auto dialling = dial_control_plane(client, std::string(https_protocol_name));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return fail(std::move(conn).error().context(std::string(no_certificates)));
  auto exchange = ask_over_stream<proto::HttpsAnswer>(**conn, asked);
  auto answer = co_await with_timeout(real_clock(), client.limit, std::move(exchange));
  (*conn)->close(0, "done");
  if (!answer) {
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error().context(std::string(no_certificates)));
  }
  if (const auto* refused = std::get_if<proto::https_answer::Refused>(&*answer))
    co_return fail(refused->error.message);
  co_return std::move(*answer);
}

Task<Result<std::vector<proto::Entry>>> list_certificates(const RulesClient& client) {
  proto::HttpsRequest list = proto::https_request::List{};
  auto answer = co_await ask_https(client, std::move(list));
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* entries = std::get_if<proto::https_answer::List>(&*answer)) co_return std::move(entries->entries);
  co_return fail(unexpected_https_answer(*answer));
}

}  // namespace quorvel::mesh::https
