/*
 * Turns a wish from the website into a view that an admin can judge, and carries it out after the
 * yes if a new description still matches that view. `prepare_wish` checks the shape of the wish,
 * loads the rules and describes the changes on a draft. `answer_wish` repeats this with the
 * waiting devices of the shown view, compares through `same_view` and picks one of three steps.
 * `check_wish` keeps updates and the channel apart from other changes, so one step is enough for a
 * wish. Trouble after something may have been done is told as a warning beside the answer where
 * the step can still give one.
 */
#include "web/wish_answer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/wish_names.hpp"

namespace quorvel::web {

namespace rules = mesh::rules;
namespace wc = proto::wish_change;

namespace {

const Logger& wish_log() {
  static const Logger log = log_for(wish_log_target);
  return log;
}

bool is_update(const proto::WishChange& c) { return std::holds_alternative<wc::Update>(c); }

// Wraps a refusal as a view, so the console can show it like a description; failed results are
// left for rules that could not be read or drafted.
WishView error_view(std::string text) {
  WishView v;
  v.error = std::move(text);
  return v;
}

// Needs a wish made of updates alone, since `std::get` throws on another kind. The first failed
// request ends the loop, but earlier ones stay asked: if the second of three fails, the text tells
// of the first, the warning is set and the third is not sent.
Task<WishAnswer> update_step(const WishEnv& env, const proto::AskedWish& wish) {
  WishAnswer answer;
  std::string text;
  for (const auto& change : wish.changes) {
    std::vector<std::string> ids;
    for (const auto& id : std::get<wc::Update>(change).devices) ids.push_back(crypto::to_hex(id));
    // The call and the wait are two statements: g++ 12 destroys the
    // argument temporaries of an awaited call twice.
    auto asking = mesh::update_devices_now(env.client, std::move(ids));
    auto asked = co_await std::move(asking);
    if (!asked) {
      wish_log().warn("starting updates: {}", asked.error().text());
      answer.warning = "The computers could not be asked to update. Try again in a moment.";
      break;
    }
    text += " " + plain_text(asked->summary, plain_error_chars);
    for (const auto& line : asked->problems) text += " " + wish_sentence(plain_text(line, plain_error_chars));
  }
  // Each piece was added with a space before it, so the trim removes the one at the front.
  answer.text = cut_wish_text(trim(text));
  co_return answer;
}

Task<WishAnswer> channel_step(const WishEnv& env, const proto::AskedWish& wish) {
  // Taking the first change is enough because `check_wish` refuses a channel change that has
  // company.
  const auto channel = std::get<wc::UpdateChannel>(wish.changes.front()).channel;
  WishAnswer answer;
  auto setting = mesh::set_update_channel(env.client, channel);
  auto set = co_await std::move(setting);
  if (!set) {
    wish_log().warn("setting the update channel of wish {}: {}", wish.id, set.error().text());
    // A failed call does not prove that the channel stayed as it was, so the admin is told to
    // look.
    answer.warning = "The control plane did not take the update channel. Look in this app whether it was changed.";
    co_return answer;
  }
  answer.text = channel == proto::UpdateChannel::Stable
                    ? "Devices of the network install builds from the stable channel: builds promoted after testing."
                    : "Devices of the network install builds from the dev channel: every build of main.";
  co_return answer;
}

Task<Result<WishAnswer>> rules_step(const WishEnv& env, const proto::AskedWish& wish, const WishView& shown) {
  // One secret per change, made once for every attempt of the edit.
  std::vector<proto::Bytes32> secrets;
  struct Wipe {
    std::vector<proto::Bytes32>& secrets;
    ~Wipe() {
      for (auto& s : secrets) std::fill(s.begin(), s.end(), std::uint8_t{0});
    }
  } wipe{secrets};
  // A secret is made even for a change that needs no key, which keeps this list as long as
  // `wish.changes`.
  for (std::size_t i = 0; i < wish.changes.size(); ++i) {
    auto secret = mesh::new_ticket_secret();
    if (!secret) co_return fail(std::move(secret).error());
    secrets.push_back(*secret);
  }

  bool changed_meanwhile = false;
  std::vector<ChangeView> made;
  // May run more than once, so `changed_meanwhile` and `made` are set anew by a successful run and
  // describe the latest draft. The captured locals live in this coroutine, which waits for the
  // edit to end before it leaves.
  mesh::DraftChange edit = [&](rules::Draft& draft) -> Result<void> {
    const WishContext context = make_wish_context(draft, shown.waiting);
    WishDescription described = describe_wish(context, wish.changes, secrets);
    // The rules may have moved since the comparison in `answer_wish`, so the draft about to be
    // signed is compared too. On a mismatch the draft is left untouched.
    if (described.view.error || !same_view(described.view, shown, wish.changes)) {
      changed_meanwhile = true;
      return fail(std::string(network_changed_text));
    }
    changed_meanwhile = false;
    draft = std::move(described.draft);
    made = std::move(described.changes);
    return {};
  };
  auto editing = mesh::edit_signed_rules(env.client, env.network, std::move(edit));
  auto edited = co_await std::move(editing);
  if (!edited) {
    // Checked first, because here it is known why the edit failed; the general text below has to
    // leave open whether the change was made.
    if (changed_meanwhile) co_return fail(std::string(network_changed_text));
    wish_log().warn("signing the changes of wish {}: {}", wish.id, edited.error().text());
    co_return fail("The network did not take the change. Look in this app whether it was made.");
  }
  if (*edited == mesh::Edited::not_signed) co_return fail(std::string(needs_signed_rules_text));

  WishAnswer answer;
  std::vector<std::string> done;
  for (const ChangeView& view : made) {
    if (!view.done.empty()) done.push_back(view.done);
    // Tickets come after the edit, when the invitations are already in the rules. A failed ticket
    // therefore becomes a warning, and the loop goes on to the remaining keys.
    if (!view.key) continue;
    auto ticket = co_await mesh::ticket_trust(env.client, env.network, view.key->key);
    if (!ticket) {
      wish_log().warn("making a ticket for wish {}: {}", wish.id, ticket.error().text());
      answer.warning =
          "The changes were made, but this app could not make the tickets for them. Make new ones in this app.";
      continue;
    }
    answer.tickets.push_back(
        {view.key->until_ms, view.key->hint, view.key->prefix + mesh::encode_join_ticket(*ticket)});
  }
  answer.text = cut_wish_text(fmt::format("{}", fmt::join(done, " ")));
  co_return answer;
}

}  // namespace

// Refusing an empty wish matters further on: `std::all_of` is true for an empty list, so
// `answer_wish` would take it for updates. With the limit of 20, a wish of 20 changes passes and
// one of 21 does not.
std::optional<std::string> check_wish(std::span<const proto::WishChange> changes) {
  if (changes.empty() || changes.size() > max_wish_changes)
    return fmt::format("A wish has 1 to {} changes, and this one has {}.", max_wish_changes, changes.size());
  for (const auto& change : changes)
    if (auto refused = mesh::check_name_list(change)) return wish_sentence(*refused);
  if (changes.size() > 1 && std::any_of(changes.begin(), changes.end(), [](const proto::WishChange& c) {
        return std::holds_alternative<wc::UpdateChannel>(c);
      }))
    return "The update channel is asked for on its own, not together with other changes. Ask for it on its own on "
           "the website.";
  // All or none must be updates: 3 of 3 passes, 2 of 3 is refused.
  const auto updates = std::count_if(changes.begin(), changes.end(), is_update);
  if (updates != 0 && static_cast<std::size_t>(updates) != changes.size())
    return "Updates are asked for on their own, not together with other changes. Ask for them on their own on the "
           "website.";
  return std::nullopt;
}

Task<Result<WishView>> prepare_wish(const WishEnv& env, const proto::AskedWish& wish) {
  if (auto refused = check_wish(wish.changes)) co_return error_view(std::move(*refused));
  const proto::Bytes32 device = env.client.endpoint->id();
  auto keeper = rules::shared_keeper(device, env.network, std::nullopt);
  auto loaded = co_await mesh::load_rules(env.client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  // The tests run from left to right, so the pointer is known to be set before
  // `signs_next_version` reads the rules.
  const auto* held = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded);
  // Rules without any version count as not signed.
  if (!held || !*held || !mesh::signs_next_version(**held, device))
    co_return error_view(std::string(needs_signed_rules_text));
  auto draft = rules::begin_draft(**held, device, rules::unix_now_ms());
  if (!draft) co_return fail(std::move(draft).error());
  // A list given by the caller wins even when it is empty; the keeper is asked only when none was
  // given.
  std::vector<proto::Waiting> waiting;
  if (env.waiting)
    waiting = *env.waiting;
  else if (auto kept = rules::keeper_waiting(*keeper))
    waiting = *kept;
  const WishContext context = make_wish_context(*draft, waiting);
  co_return describe_wish_for_asking(context, wish.changes);
}

Task<Result<WishAnswer>> answer_wish(const WishEnv& env, const proto::AskedWish& wish, const WishView& shown) {
  if (shown.error) co_return fail("this was not asked");
  // Reusing the waiting devices of the shown view keeps a device that began to wait meanwhile from
  // making the new description differ.
  WishEnv again = env;
  again.waiting = shown.waiting;
  auto fresh = co_await prepare_wish(again, wish);
  if (!fresh) {
    wish_log().debug("reading the rules for a wish: {}", fresh.error().text());
    co_return fail(std::string(cannot_read_rules_text));
  }
  // An error found now, such as rules no longer signed by this device, is passed on in its own
  // words before the views are compared.
  if (fresh->error) co_return fail(*fresh->error);
  if (!same_view(*fresh, shown, wish.changes)) co_return fail(std::string(network_changed_text));
  if (std::all_of(wish.changes.begin(), wish.changes.end(), is_update)) {
    auto answer = co_await update_step(env, wish);
    co_return answer;
  }
  if (wish.changes.size() == 1 && std::holds_alternative<wc::UpdateChannel>(wish.changes.front())) {
    auto answer = co_await channel_step(env, wish);
    co_return answer;
  }
  auto answer = co_await rules_step(env, wish, shown);
  co_return answer;
}

// The order of the arguments matters, because the new lines of an update must be the beginning of
// the shown ones. An item past the last change, such as the joint summary, must match exactly.
bool same_view(const WishView& fresh, const WishView& shown, std::span<const proto::WishChange> changes) {
  if (fresh.stands_out != shown.stands_out || fresh.error != shown.error) return false;
  if (fresh.items.size() != shown.items.size()) return false;
  for (std::size_t i = 0; i < fresh.items.size(); ++i) {
    const WishItem& a = fresh.items[i];
    const WishItem& b = shown.items[i];
    if (a.title != b.title || a.stands_out != b.stands_out || a.code != b.code) return false;
    if (i < changes.size() && is_update(changes[i])) {
      // The size is compared first because `std::equal` reads as many lines from `b` as `a` has.
      // Two new lines against three shown pass if the first two agree; two against one fail.
      if (b.lines.size() < a.lines.size() || !std::equal(a.lines.begin(), a.lines.end(), b.lines.begin()))
        return false;
    } else if (a.lines != b.lines) {
      return false;
    }
  }
  return true;
}

std::string cut_wish_text(std::string_view text) {
  if (text.size() <= max_wish_text_bytes) return std::string(text);
  // Starts at byte 397 to leave room for the three dots and steps back over UTF-8 continuation
  // bytes. If a three-byte character fills bytes 396 to 398, the cut moves to 396 and the result
  // has 399 bytes.
  std::size_t end = max_wish_text_bytes - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace quorvel::web
