/*
 * Keeps one admin device's HTTPS authority usable and signs the certificates that machines wait
 * for. ensure_https_authority runs the pass: it looks for work, gets an authority from
 * make_https_authority, reviews and signs each ask, and hands the result back through the agent.
 * make_https_authority reuses the pair of key file and recorded certificate when it still serves,
 * else makes a pair, has the signed rules record it, and only then moves the key into place. Both
 * read the rules through current_rules, whose result can be null and is tested before use.
 */
#include "mesh/https/authority.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/https/ask_review.hpp"
#include "mesh/https/authority_check.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::https {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = log_for(https_log_target);
  return logger;
}

// The result is a shared snapshot: a reference into its document, as both callers take, stays
// valid while they hold the pointer.
std::shared_ptr<const rules::CheckedRules> current_rules(const RulesClient& client, const rules::Bytes32& network) {
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  return rules::keeper_rules(*keeper);
}

// The key on disk with the recorded certificate, when they still serve.
std::optional<NetworkAuthority> reusable(const rules::Document& document, const std::optional<std::string>& key_pem,
                                         const std::optional<ByteString>& recorded,
                                         std::span<const std::string> names, std::uint64_t now_ms) {
  if (!key_pem || !recorded) return std::nullopt;
  auto key = read_key_pem(*key_pem);
  auto facts = certificate_names(*recorded);
  // A key that differs from the recorded certificate's is left over from an unfinished change.
  // Signing with it would give certificates that the recorded authority cannot verify.
  if (!key || !facts || *key != facts->key) return std::nullopt;
  if (!certificate_covers(facts, names, now_ms)) return std::nullopt;
  const auto all = all_network_names(document);
  if (!check_authority_certificate(*recorded, std::span<const std::string>(all))) return std::nullopt;
  return NetworkAuthority{*key_pem, *recorded};
}

// The error_code overload does not throw, and a file that is not there is no error to it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

bool certificate_covers(const Result<CertificateFacts>& facts, std::span<const std::string> names,
                        std::uint64_t now_ms) {
  // Facts that could not be read cover nothing. Names are compared as exact text, and an empty
  // list is covered by any certificate that has not ended. An end time read as 0 counts as ended.
  if (!facts) return false;
  for (const auto& n : names)
    if (std::find(facts->allowed.begin(), facts->allowed.end(), n) == facts->allowed.end()) return false;
  return now_ms < facts->not_after_ms;
}

Task<Result<std::optional<NetworkAuthority>>> make_https_authority(const RulesClient& client,
                                                                   const rules::Bytes32& network,
                                                                   const fs::path& state_dir, bool make_new) {
  const bool fresh = make_new;
  const fs::path key_path = state_dir / authority_key_file;
  const fs::path new_path = fs::path(key_path).concat(new_key_suffix);
  std::optional<std::string> key_pem;
  // A key file that cannot be read is treated like none at all, so the call goes on to make a new
  // authority.
  if (auto text = read_text_file(key_path)) key_pem = std::move(*text);

  auto held = current_rules(client, network);
  if (!held) co_return fail(std::string(needs_signed_rules));
  const rules::Document& document = held->document;
  // HTTPS being off is a success without a value, which ensure_https_authority tells apart from a
  // failure.
  if (!document.https.on) co_return std::optional<NetworkAuthority>();

  const rules::Bytes32 device = client.endpoint->id();
  std::optional<ByteString> recorded;
  for (const auto& a : document.https.authorities)
    if (a.by == device) {
      recorded = a.cert;
      break;
    }
  const std::uint64_t now_ms = rules::unix_now_ms();
  const auto names = authority_names(document, now_ms);
  std::optional<NetworkAuthority> kept;
  if (!fresh) kept = reusable(document, key_pem, recorded, names, now_ms);
  if (kept) co_return std::move(kept);

  auto made = make_network_authority(document.name, names, now_ms);
  if (!made) co_return fail(std::move(made).error());
  // Clears what an interrupted call may have left, so the write starts without an old file at this
  // path.
  remove_quietly(new_path);
  if (auto wrote = write_private_file(new_path, made->key_pem); !wrote) co_return fail(std::move(wrote).error());

  rules::Authority entry{device, made->cert};
  // The change holds its own copy of the entry. It drops this device's old entries before adding
  // the new one, so applying it again still leaves one entry for the device, and other devices'
  // entries stay.
  DraftChange change = [entry](rules::Draft& draft) -> Result<void> {
    auto& list = draft.document.https.authorities;
    std::erase_if(list, [&](const rules::Authority& a) { return a.by == entry.by; });
    list.push_back(entry);
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) {
    remove_quietly(new_path);
    co_return fail(std::move(edited).error());
  }
  std::error_code ec;
  // If this fails, the rules already name the new certificate while the old key is in place; the
  // next call sees the mismatch and makes another pair.
  fs::rename(new_path, key_path, ec);
  if (ec) co_return fail(Error(ec.message()).context(fmt::format("keeping {}", key_path.string())));
  log().info("this admin's device has a new authority for HTTPS");
  co_return std::optional<NetworkAuthority>(std::move(*made));
}

Task<Result<HttpsSigning>> ensure_https_authority(const RulesClient& client, const rules::Bytes32& network,
                                                  const fs::path& state_dir) {
  const fs::path dir = state_dir;
  const rules::Bytes32 device = client.endpoint->id();
  auto first = current_rules(client, network);
  if (!first || !signs_next_version(*first, device) || !first->document.https.on) co_return HttpsSigning{};

  auto entries = co_await list_certificates(client);
  if (!entries) co_return fail(std::move(entries).error());
  const std::uint64_t now_ms = rules::unix_now_ms();
  std::vector<const proto::Entry*> waiting;
  for (const auto& e : *entries)
    if (e.ask) waiting.push_back(&e);
  // Renewals count as work even when no machine is asking: they lead to make_https_authority,
  // though the loop below signs only waiting asks.
  const bool renewals = std::any_of(entries->begin(), entries->end(), [&](const proto::Entry& e) {
    return needs_new_certificate(first->document, e, now_ms);
  });
  if (waiting.empty() && !renewals) co_return HttpsSigning{};

  auto authority = co_await make_https_authority(client, network, dir, false);
  if (!authority) co_return fail(std::move(authority).error());
  if (!*authority) co_return HttpsSigning{};
  // Reads the rules again because making an authority edits them; `first` would still show the
  // state before that.
  auto held = current_rules(client, network);
  if (!held) co_return fail(std::string(needs_signed_rules));
  const rules::Document& document = held->document;

  HttpsSigning out;
  for (const proto::Entry* entry : waiting) {
    const std::string machine = device_name(document, entry->machine);
    auto review = review_certificate_ask(document, *entries, *entry, *entry->ask, now_ms);
    std::vector<ByteString> certs;
    std::vector<std::string> names;
    std::optional<Error> refused;
    if (!review) {
      refused = std::move(review).error();
    } else {
      for (std::size_t i = 0; i < review->signable.size() && !refused; ++i) {
        const auto& wish = review->signable[i];
        // signable[i] belongs to wants[i], so an empty wish is skipped without shifting the index
        // that picks the key.
        if (wish.empty()) continue;
        auto cert = sign_machine_certificate((*authority)->key_pem, (*authority)->cert, wish,
                                             entry->ask->ask.wants[i].key, now_ms);
        if (!cert) {
          refused = std::move(cert).error();
          break;
        }
        certs.push_back(std::move(*cert));
        names.insert(names.end(), wish.begin(), wish.end());
      }
    }
    // One refusal drops the whole ask, including certificates already signed for it, and the pass
    // goes on with the next machine. A failed exchange with the agent below ends the pass instead.
    if (refused) {
      log().warn("no certificate: {} machine={}", refused->text(), machine);
      out.problems.emplace_back(machine, refused->text());
      continue;
    }
    proto::HttpsRequest give = proto::https_request::Give{entry->machine, entry->ask->ask.time_ms, std::move(certs)};
    auto answer = co_await ask_https(client, std::move(give));
    if (!answer) co_return fail(std::move(answer).error());
    if (!std::holds_alternative<proto::https_answer::Done>(*answer)) co_return fail(unexpected_https_answer(*answer));
    log().info("signed a certificate machine={}", machine);
    // A machine can be in both lists: signed for some names, with the names another machine holds
    // reported as a problem.
    if (!review->taken.empty()) out.problems.emplace_back(machine, taken_text(review->taken));
    out.signed_names.emplace_back(machine, std::move(names));
  }
  co_return out;
}

}  // namespace quorvel::mesh::https
