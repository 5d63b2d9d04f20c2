/*
 * Turns one audit record into the pieces of an English sentence. `activity_sentence` visits the
 * event's variant: most branches fill the sentence through `set`, `detail` and `piece_detail`,
 * while file work goes through `file_operation`. A command is first tried as a recorded file
 * change, then as an app's own question, and only then shown as a command line. Control events
 * carry free text, which `network_change_words` parses from the most specific form to the least,
 * so text it can't take apart is still shown in its recorded words. No state is kept between
 * calls.
 */
#include "desktop/activity/activity_sentence.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"
#include "desktop/activity/rule_describers.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/address.hpp"
#include "proto/text_forms.hpp"
#include "web/wished_rules.hpp"

namespace quorvel::desktop {

namespace {

namespace ev = proto::audit_event;

// Tones follow the result: green for something that worked, amber for a failure or access taken
// away, red for a refusal, grey for endings and side notes, and light for a file operation that
// went through.
constexpr Rgba green = colour::accent;
constexpr Rgba light = colour::text;
constexpr Rgba amber = colour::warning;
constexpr Rgba red = colour::error;
constexpr Rgba grey = colour::muted;

std::string port_name(std::uint16_t port) {
  return port == 22 ? std::string("port 22 (SSH)") : fmt::format("port {}", port);
}

// The sum stops at UINT64_MAX instead of wrapping, so two huge counters can't show up as a tiny
// total. The test subtracts rather than adds because the addition itself could overflow.
std::string bytes_total(std::uint64_t received, std::uint64_t sent) {
  const std::uint64_t sum = received > UINT64_MAX - sent ? UINT64_MAX : received + sent;
  return byte_size_text(sum);
}

bool is_ok(const proto::Outcome& o) { return std::holds_alternative<proto::outcome::Ok>(o); }
// Call this only after `is_ok` said yes: `std::get` throws `std::bad_variant_access` when the
// outcome holds another alternative.
const std::string& ok_text(const proto::Outcome& o) { return std::get<proto::outcome::Ok>(o).detail; }

// The size in an outcome text like "sent (1500000 bytes)".
std::optional<std::uint64_t> size_in(std::string_view text) {
  // The last " (" is taken, so an earlier bracket in the text does no harm. For "sent (1500000
  // bytes)" the rest is "1500000 bytes)", and cutting at " bytes" leaves "1500000".
  const auto open = text.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(open + 2);
  if (auto b = rest.find(" bytes"); b != std::string_view::npos) rest = rest.substr(0, b);
  // `std::from_chars` does not accept a leading plus sign, so one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole rest must be digits. A text without " bytes" keeps its closing bracket and fails
  // here, as does a number too large for 64 bits; the caller then shows no size.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Fills only the verb, tone, code flag and detail. The caller sets object, place and icon itself,
// before or after, since nothing here touches them. `done` is the verb for success and `tried` the
// one for every other outcome.
void file_operation(ActivitySentence& s, std::string_view done, std::string_view tried, const proto::Outcome& o) {
  s.code = true;
  if (!is_ok(o)) {
    auto piece = outcome_piece(o);
    s.verb = tried;
    s.tone = piece.colour;
    s.detail = std::move(piece.text);
    s.detail_colour = piece.colour;
    return;
  }
  s.verb = done;
  s.tone = light;
  s.detail_colour = grey;
  const auto& text = ok_text(o);
  // A size wins over an entry count. If the text has neither, the detail stays empty and the
  // sentence just says what was done.
  if (auto n = size_in(text)) {
    s.detail = byte_size_text(*n);
  } else if (text.ends_with(" entries")) {
    std::string d = text;
    // Each " entries" becomes " items", so "3 entries of 10 entries" reads "3 items of 10 items".
    // The search goes on at `at + 6`, the length of the new word with its blank, because the text
    // has just become two characters shorter.
    for (std::size_t at = d.find(" entries"); at != std::string::npos; at = d.find(" entries", at + 6))
      d.replace(at, 8, " items");
    s.detail = d;
  }
}

// Leaves `detail`, `detail_colour`, `code` and `subject` alone, so a branch that has something to
// say at the end of the line must call `detail`, `refused` or `piece_detail` as well.
void set(ActivitySentence& s, std::string_view verb, Rgba tone, std::string object, std::string place,
         std::uint8_t icon) {
  s.verb = verb;
  s.tone = tone;
  s.object = std::move(object);
  s.place = std::move(place);
  s.icon = icon;
}
void detail(ActivitySentence& s, std::string text, Rgba c = grey) {
  s.detail = std::move(text);
  s.detail_colour = c;
}
void refused(ActivitySentence& s) { detail(s, "Refused", red); }
void piece_detail(ActivitySentence& s, const proto::Outcome& o) {
  auto p = outcome_piece(o);
  detail(s, std::move(p.text), p.colour);
}

std::string traffic(std::uint64_t count, std::string_view one, std::string_view many, std::uint64_t received,
                    std::uint64_t sent) {
  return count_noun(count, one, many) + ", " + bytes_total(received, sent);
}

// Rewrites the recorded request so that it reads on after "was not allowed to". "exec ls -l"
// becomes "run ls -l", and "shell resume 4" becomes "go back to a shell". A request with an
// unknown first word is returned unchanged.
std::string denied_object(const std::string& request) {
  const auto space = request.find(' ');
  if (space == std::string::npos) {
    if (request == "screen") return "use the screen";
    if (request == "shell") return "open a shell";
    return request;
  }
  const std::string_view word = std::string_view(request).substr(0, space);
  const std::string rest = request.substr(space + 1);
  if (word == "exec") return "run " + rest;
  if (word == "stat") return "look at " + rest;
  // "resume" must be the whole rest or be followed by a blank; otherwise a rest such as "resumed"
  // would be taken for it.
  if (word == "shell") return rest == "resume" || rest.starts_with("resume ") ? "go back to a shell" : "open " + rest;
  if (word == "screen") return "watch the screen";
  if (word == "new-folder") return "make the folder " + rest;
  return request;
}

// Splits at both kinds of slash, because the path may come from Windows or from a Unix-like
// machine: "/usr/bin/bash" gives "bash". A name without a slash is returned whole.
std::string last_part(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A side of a rule as the control plane wrote it. A person of the signed
// rules is "user:#n": the directory gives the address; one it no longer
// lists stays "#n".
Result<proto::Selector> rule_side(std::string_view text, PersonDirectory directory) {
  const std::string_view t = trim(text);
  if (t.starts_with("user:#")) {
    // `substr(5)` drops "user:" but keeps the "#", so the reference goes to the directory as "#3".
    std::string person = mesh::rules::resolve_person_ref(directory, t.substr(5));
    // A reference that is still a number skips `check_selector` and is built directly as a user
    // selector. The rule can then still be described, with "#3" in place of the person.
    if (person.starts_with('#')) return proto::Selector{proto::selector::User{std::move(person)}};
    return mesh::rules::check_selector("user:" + person);
  }
  return mesh::rules::check_selector(t);
}

// The target of a rule: machines, or a network behind them.
using RuleTarget = std::variant<proto::Subnet, proto::Selector>;
Result<RuleTarget> rule_target(std::string_view text, PersonDirectory directory) {
  const std::string_view t = trim(text);
  // Only numbered people need the directory. Everything else goes to the parser that also knows
  // subnets, which `rule_side` does not handle.
  if (!t.starts_with("user:#")) return mesh::rules::parse_selector_or_subnet(t);
  auto person = rule_side(t, directory);
  if (!person) return fail(std::move(person).error());
  return RuleTarget(std::move(*person));
}

// "added rule #4: * -> tag:servers: exec,shell" in words.
std::optional<std::string> rule_change(const std::string& action, const People& people, PersonDirectory directory) {
  const auto colon = action.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  const std::string head = action.substr(0, colon), tail = action.substr(colon + 2);
  const auto hash = head.find(" rule #");
  const auto arrow = tail.find(" -> ");
  if (hash == std::string::npos || arrow == std::string::npos) return std::nullopt;
  // " rule #" is seven characters long, hence `hash + 7`. In "added rule #4" the prefix is "added"
  // and the number "4".
  const std::string prefix = head.substr(0, hash), number = head.substr(hash + 7);
  const std::string after = tail.substr(arrow + 4);
  // The last ": " separates target and grants, so "tag:servers: exec,shell" splits into
  // "tag:servers" and "exec,shell". The colon inside "tag:servers" has no blank after it and
  // doesn't count.
  const auto last = after.rfind(": ");
  if (last == std::string::npos) return std::nullopt;
  auto source = rule_side(tail.substr(0, arrow), directory);
  auto target = rule_target(after.substr(0, last), directory);
  const std::string grants = after.substr(last + 2);
  if (!source || !target) return std::nullopt;
  // Null means that the target holds a selector, the variant's only other alternative. The
  // `std::get<proto::Selector>` calls below run only in that case and so can't throw.
  const auto* network = std::get_if<proto::Subnet>(&*target);
  std::string described;
  if (grants.starts_with("ports ")) {
    auto ports = proto::parse_port_ranges(grants.substr(6));
    if (!ports) return std::nullopt;
    if (network)
      described = describe_network_rule({*source, *network, *ports}, people);
    else
      described = describe_port_rule({*source, std::get<proto::Selector>(*target), *ports}, people);
  } else {
    // Behind a machine a rule opens ports only.
    auto permissions = web::parse_permission_set(grants);
    if (!permissions || network) return std::nullopt;
    described = describe_access_rule({*source, std::get<proto::Selector>(*target), *permissions}, people);
  }
  return prefix + " rule " + number + ": " + described;
}

// Cuts the result back to the length of the word, so that anything `as_sentence` puts after it,
// such as a closing full stop, doesn't end up in the subject.
std::string capitalised(std::string_view word) { return as_sentence(word).substr(0, word.size()); }

}  // namespace

OutcomePiece outcome_piece(const proto::Outcome& outcome) {
  if (is_ok(outcome)) {
    const auto& text = ok_text(outcome);
    // A command that ran counts as Ok whatever its exit code, so the code is looked at here: "exit
    // 0" stays grey, while "exit 1" turns amber to stand out.
    return {text, text.starts_with("exit ") && text != "exit 0" ? amber : grey};
  }
  std::string text = std::visit(
      [](const auto& o) -> std::string {
        // The Ok branch is never reached at run time, since Ok returned above. It is there because
        // the visitor must compile for every alternative, and Ok has `detail` where the others
        // have `reason`.
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, proto::outcome::Ok>)
          return o.detail;
        else
          return o.reason;
      },
      outcome);
  // Cuts the system's error number and the context before the message. "open file: No such file
  // (os error 2)" becomes "No such file" and is shown as "Failed: No such file". Without the "(os
  // error" ending the reason is kept whole, colons included.
  if (auto os = text.rfind(" (os error "); os != std::string::npos) {
    text = text.substr(0, os);
    if (auto c = text.rfind(": "); c != std::string::npos) text = text.substr(c + 2);
  }
  return {"Failed: " + text, amber};
}

std::optional<FileCommand> file_command(std::span<const std::string> argv) {
  // The size is tested first, so `argv[0]` to `argv[2]` exist from here on. Each verb also needs
  // its exact number of words: four for "move", three for the others. Anything else is left to be
  // shown as an ordinary command.
  if (argv.size() < 3 || argv[0] != "quorvel") return std::nullopt;
  const auto& verb = argv[1];
  if (verb == "move" && argv.size() == 4) return FileCommand{"moved", "tried to move", 35, argv[2] + " to " + argv[3]};
  if (argv.size() != 3) return std::nullopt;
  if (verb == "save") return FileCommand{"wrote", "tried to write", 35, argv[2]};
  if (verb == "delete") return FileCommand{"deleted", "tried to delete", 20, argv[2]};
  if (verb == "new-folder") return FileCommand{"made the folder", "tried to make the folder", 4, argv[2]};
  return std::nullopt;
}

namespace {

// What an app asks a machine by itself (its details, whether it stays
// awake), which the machine records in the words of a command although no
// person ran one: the verb before the machine and the words after it.
struct MachineQuestion {
  std::string_view verb, after;
};

// The machine's name goes between the two parts: for "awake" on a machine called nas the line
// reads "asked whether nas stays awake". `after` starts with a blank because it is used as the
// place.
std::optional<MachineQuestion> machine_question(std::span<const std::string> argv) {
  if (argv.size() != 2 || argv[0] != "quorvel") return std::nullopt;
  if (argv[1] == "info") return MachineQuestion{"asked", " about itself"};
  if (argv[1] == "awake") return MachineQuestion{"asked whether", " stays awake"};
  return std::nullopt;
}

}  // namespace

ChangeWords network_change_words(const ActivityRecord& record, const People& people, const std::string& action,
                                 PersonDirectory directory) {
  ChangeWords w;
  // The icon is chosen before any return, so it holds for all the wordings below. Rules are tested
  // first because a rule's text can itself contain "machine" or an "@", which would lead to
  // another icon.
  if (action.find(" rule #") != std::string::npos)
    w.icon = 7;
  else if (action.find("machine") != std::string::npos || action.find("tags of") != std::string::npos)
    w.icon = 0;
  else if (action.find('@') != std::string::npos || action.find("invite") != std::string::npos ||
           action.find("client") != std::string::npos)
    w.icon = 6;
  // This comes before the other forms and replaces the actor: the sentence is told about the
  // control plane, whoever the record names.
  if (auto note = mesh::rules::removed_before_marker(action)) {
    w.subject = "The control plane";
    w.verb = note->summary;
    return w;
  }
  if (auto rule = rule_change(action, people, directory)) {
    w.verb = *rule;
    return w;
  }
  if (action.starts_with("tags of ")) {
    // The search starts at 8, the length of "tags of ", so the machine's name lies between there
    // and the colon. With "tags of nas: +web -old", web goes to `added`, old to `removed`, and
    // both halves name nas.
    if (auto colon = action.find(": ", 8); colon != std::string::npos) {
      const std::string device = action.substr(8, colon - 8);
      std::vector<std::string> added, removed;
      for (auto word : split_words(std::string_view(action).substr(colon + 2), ' ')) {
        if (word.starts_with('+'))
          added.emplace_back(word.substr(1));
        else if (word.starts_with('-'))
          removed.emplace_back(word.substr(1));
      }
      auto part = [&](std::string_view verb, const std::vector<std::string>& tags, std::string_view to) {
        return fmt::format("{} the {} {}{}{}", verb, tags.size() == 1 ? "tag" : "tags", join_names(tags), to, device);
      };
      std::string text;
      if (!added.empty()) text = part("added", added, " to ");
      if (!removed.empty()) text += (text.empty() ? "" : " and ") + part("removed", removed, " from ");
      w.verb = text;
      return w;
    }
  }
  if (action.starts_with("made ")) {
    const auto space = action.find(' ', 5);
    if (space != std::string::npos) {
      const std::string who = action.substr(5, space - 5), rest = action.substr(space + 1);
      // Only these two roles are reworded. Any other text starting with "made " drops through to
      // the plain verbs below, where it is kept as recorded.
      if (rest == "member" || rest == "admin") {
        w.verb = "made " + person_name(people, who) + (rest == "member" ? " a member" : " an admin");
        return w;
      }
    }
  }
  const auto space = action.find(' ');
  // Without a blank, `substr(0, npos)` takes the whole action as the first word, and `rest` is
  // empty.
  const std::string first = action.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : std::string(trim(action.substr(space + 1)));
  // Verbs that already read well straight after the actor, so the action is used whole.
  static constexpr std::string_view plain_verbs[] = {"set",      "made", "added",  "ended",  "asked",   "offers",
                                                     "approved", "does", "opened", "closed", "removed", "created"};
  // The action opens with the person or device the record is about. That name is dropped because
  // the actor is already the subject: "nas joined" leaves "joined".
  if ((record.person && first == *record.person) || (record.device && first == *record.device)) {
    w.verb = rest;
  } else if (std::find(std::begin(plain_verbs), std::end(plain_verbs), first) != std::end(plain_verbs)) {
    w.verb = action;
  } else if (first == "refused") {
    if (!record.device) w.subject = "The control plane";
    w.verb = action;
  } else if (record.device) {
    // The text doesn't start with a known verb, so a dot separates it from the device's name
    // instead of running the two together.
    w.verb = "\u00b7 " + action;
  } else {
    // With no device to speak for, the first word becomes the subject in place of the actor:
    // "network settings changed" gives the subject "Network" and the verb "settings changed".
    w.subject = first == "network" || first == "sign-in" ? capitalised(first) : first;
    w.verb = rest;
  }
  return w;
}

ActivitySentence activity_sentence(const ActivityRecord& record, const People& people, const std::string& actor,
                                   PersonDirectory directory) {
  ActivitySentence s;
  s.subject = actor;
  const std::string machine = record.machine().value_or("");
  // A record without a machine gets an empty place, not a dangling " on ". The leading blank is
  // part of the string because `place` carries its own.
  const std::string on = machine.empty() ? "" : " on " + machine;
  const std::string through = machine.empty() ? "" : " through " + machine;
  const auto& event = record.entry.signed_.record.event;
  // The `return`s inside the visitor leave only the visitor; the sentence is still returned below.
  // An event type with no branch keeps the actor and the default icon, with no verb.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Rejected>) {
          set(s, "tried to connect to", red, machine, " without access to it", 37);
          refused(s);
        } else if constexpr (std::is_same_v<T, ev::RejectedMore>) {
          set(s, "tried to connect to", red, machine,
              fmt::format(" without access to it ({} more times, from {} devices)", e.connections, e.devices), 37);
          refused(s);
        } else if constexpr (std::is_same_v<T, ev::Denied>) {
          set(s, "was not allowed to", red, denied_object(e.request), on, 37);
          const auto at = static_cast<std::size_t>(e.needed);
          detail(s, fmt::format("Needs \u201c{}\u201d", permission_in_sentence(at)), red);
          s.code = true;
        } else if constexpr (std::is_same_v<T, ev::Exec>) {
          s.code = true;
          // File changes are recorded as commands, so they must be recognised before the general
          // case, or they would be shown as "ran quorvel save ...".
          if (auto f = file_command(e.argv)) {
            s.object = f->object;
            s.place = on;
            s.icon = f->icon;
            file_operation(s, f->done, f->tried, e.outcome);
            return;
          }
          // The question needs the machine as its object. If the record names none, it is shown as
          // a plain command instead.
          if (auto q = machine_question(e.argv); q && !machine.empty()) {
            s.code = false;
            // Icon 27, the eye: a look, not a command.
            set(s, q->verb, is_ok(e.outcome) ? grey : amber, machine, std::string(q->after), 27);
            piece_detail(s, e.outcome);
            return;
          }
          // Only a refusal means that the command never ran. Other failures still say "ran", in
          // amber, and the detail tells what went wrong.
          const bool refused_run = std::holds_alternative<proto::outcome::Refused>(e.outcome);
          set(s, refused_run ? "tried to run" : "ran", is_ok(e.outcome) ? green : amber, proto::shell_join(e.argv), on,
              34);
          piece_detail(s, e.outcome);
        } else if constexpr (std::is_same_v<T, ev::ShellStart>) {
          if (is_ok(e.outcome)) {
            set(s, "opened a shell on", green, machine, "", 1);
            detail(s, last_part(e.program));
          } else {
            set(s, "could not open a shell on", amber, machine, "", 1);
            piece_detail(s, e.outcome);
          }
        } else if constexpr (std::is_same_v<T, ev::ShellAttach>) {
          set(s, "went back to a shell on", green, machine, "", 1);
        } else if constexpr (std::is_same_v<T, ev::ShellEnd>) {
          // The comma joins `set` and `detail` into one statement, so the unbraced branches hold
          // both calls. A reason not listed here is shown as recorded.
          if (e.reason == "exited")
            set(s, "left a shell on", grey, machine, "", 1), detail(s, "It ended by itself");
          else if (e.reason == "closed")
            set(s, "closed a shell on", grey, machine, "", 1);
          else if (e.reason == "expired")
            set(s, "lost a shell on", grey, machine, "", 1), detail(s, "Disconnected for too long");
          else if (e.reason == "revoked")
            set(s, "lost a shell on", amber, machine, "", 1), detail(s, "Access was taken away");
          else
            set(s, "ended a shell on", grey, machine, "", 1), detail(s, e.reason);
        } else if constexpr (std::is_same_v<T, ev::Stat>) {
          s.object = e.path, s.place = on, s.icon = 27;
          file_operation(s, "looked at", "tried to look at", e.outcome);
        } else if constexpr (std::is_same_v<T, ev::List>) {
          // An empty path stands for the home folder, which keeps the sentence from losing its
          // object.
          s.object = e.path.empty() ? "the home folder" : e.path, s.place = on, s.icon = 4;
          file_operation(s, "listed", "tried to list", e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Download>) {
          s.object = e.path, s.place = machine.empty() ? "" : " from " + machine, s.icon = 14;
          file_operation(s, "downloaded", "tried to download", e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Upload>) {
          s.object = e.path, s.place = machine.empty() ? "" : " to " + machine, s.icon = 15;
          file_operation(s, "uploaded", "tried to upload", e.outcome);
        } else if constexpr (std::is_same_v<T, ev::Revoked>) {
          set(s, "lost access to", amber, machine, "", 37);
          // When no shell was open at the time, the detail stays empty rather than saying that 0
          // shells stopped.
          if (e.shells_stopped > 0) detail(s, count_noun(e.shells_stopped, "shell", "shells") + " stopped", amber);
        } else if constexpr (std::is_same_v<T, ev::Control>) {
          auto words = network_change_words(record, people, e.action, directory);
          // The actor set at the top stays unless the wording brings its own subject.
          if (words.subject) s.subject = *words.subject;
          s.verb = words.verb;
          s.icon = words.icon;
          s.tone = words.verb.starts_with("removed") ? amber : grey;
        } else if constexpr (std::is_same_v<T, ev::ScreenStart>) {
          if (!is_ok(e.outcome))
            set(s, "could not open the screen of", amber, machine, "", 2), piece_detail(s, e.outcome);
          else if (e.view_only)
            set(s, "watched the screen of", green, machine, "", 2), detail(s, "Without mouse and keyboard");
          else
            set(s, "opened the screen of", green, machine, "", 2);
        } else if constexpr (std::is_same_v<T, ev::ScreenEnd>) {
          if (e.reason == "closed")
            set(s, "closed the screen of", grey, machine, "", 2);
          else if (e.reason == "revoked")
            set(s, "lost the screen of", amber, machine, "", 2), detail(s, "Access was taken away");
          else
            set(s, "lost the screen of", grey, machine, "", 2), detail(s, e.reason);
        } else if constexpr (std::is_same_v<T, ev::PortOpen>) {
          if (is_ok(e.outcome))
            set(s, "opened", green, port_name(e.port), on, 39);
          else
            set(s, "was not allowed to open", red, port_name(e.port), on, 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::PortClose>) {
          const auto t = traffic(e.connections, "connection", "connections", e.received, e.sent);
          if (e.reason == "revoked")
            set(s, "lost", amber, port_name(e.port), on, 39), detail(s, "Access was taken away \u00b7 " + t);
          else
            set(s, "closed", grey, port_name(e.port), on, 39), detail(s, t);
        } else if constexpr (std::is_same_v<T, ev::NetworkUse>) {
          // UDP ports skip `port_name`, so UDP port 22 isn't labelled as SSH.
          auto object = e.udp ? fmt::format("UDP port {}", e.port) : port_name(e.port);
          if (is_ok(e.outcome))
            set(s, "used", green, object, on, 39), detail(s, "Over the private network");
          else
            set(s, "was not allowed to use", red, object, on, 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::NetworkEnd>) {
          const auto t = traffic(e.conversations, "conversation", "conversations", e.received, e.sent);
          if (e.reason == "revoked")
            set(s, "lost", amber, "the private network", on, 39), detail(s, "Access was taken away \u00b7 " + t);
          else
            set(s, "is done with", grey, "the private network", on, 39), detail(s, t);
        } else if constexpr (std::is_same_v<T, ev::SubnetUse>) {
          // The object is the address behind the machine, and the machine itself is only the way
          // there, hence "through" and not "on".
          auto object = (e.udp ? "UDP " : "") + e.to.to_string();
          if (is_ok(e.outcome))
            set(s, "used", green, object, through, 39), detail(s, "In a network behind the machine");
          else
            set(s, "could not use", red, object, through, 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::SubnetEnd>) {
          set(s, "is done with", grey, (e.udp ? "UDP " : "") + e.to.to_string(), through, 39);
          detail(s, traffic(e.conversations, "conversation", "conversations", e.received, e.sent));
        } else if constexpr (std::is_same_v<T, ev::DeviceOpen>) {
          if (is_ok(e.outcome))
            set(s, "opened serial port", green, e.port, on, 39);
          else
            set(s, "could not open serial port", red, e.port, on, 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::DeviceClose>) {
          const auto t = bytes_total(e.received, e.sent);
          if (e.reason == "revoked")
            set(s, "lost serial port", amber, e.port, on, 39), detail(s, "Access was taken away \u00b7 " + t);
          else
            set(s, "closed serial port", grey, e.port, on, 39), detail(s, t);
        } else if constexpr (std::is_same_v<T, ev::ExitUse>) {
          if (is_ok(e.outcome))
            set(s, "started to leave through", green, machine, "", 39),
                detail(s, "All its internet traffic leaves there");
          else
            set(s, "could not leave through", red, machine, "", 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::ExitEnd>) {
          set(s, "stopped leaving through", grey, machine, "", 39);
          detail(s, traffic(e.conversations, "conversation", "conversations", e.received, e.sent));
        } else if constexpr (std::is_same_v<T, ev::UsbImport>) {
          // A device without a name is shown by its bus id alone; otherwise the name follows in
          // brackets, as in "1-2 (Keyboard)".
          auto object = e.device.empty() ? e.busid : e.busid + " (" + e.device + ")";
          if (is_ok(e.outcome))
            set(s, "took over USB device", green, object, on, 39);
          else
            set(s, "could not take over USB device", red, object, on, 37), refused(s);
        } else if constexpr (std::is_same_v<T, ev::UsbRelease>) {
          const auto t = bytes_total(e.received, e.sent);
          if (e.reason == "revoked")
            set(s, "lost USB device", amber, e.busid, on, 39), detail(s, "Access was taken away \u00b7 " + t);
          else
            set(s, "gave back USB device", grey, e.busid, on, 39), detail(s, t);
        } else if constexpr (std::is_same_v<T, ev::RunAsPassword>) {
          s.code = true;
          if (is_ok(e.outcome))
            set(s, "gave the password for running commands as", green, e.account, on, 34);
          else
            set(s, "tried to give the password for running commands as", amber, e.account, on, 34);
          piece_detail(s, e.outcome);
        }
      },
      event);
  return s;
}

}  // namespace quorvel::desktop
