#include "base/usage_error.hpp"

#include <cctype>
#include <vector>

#include "base/clean_text.hpp"

namespace quorvel::cli {
namespace {

constexpr std::string_view convert_prefix = "Could not convert: ";
constexpr std::string_view value_prefix = "The value ";
constexpr std::string_view not_allowed = " is not an allowed value for ";
constexpr std::string_view required_suffix = " is required";
constexpr std::string_view extras_prefixes[] = {"The following argument was not expected: ",
                                                "The following arguments were not expected: "};

std::string quoted(std::string_view word) { return "'" + escape_controls(word) + "'"; }

// The chain of commands the parser entered, the program first.
std::vector<const CLI::App*> chosen_path(const CLI::App& app) {
  std::vector<const CLI::App*> path{&app};
  while (!path.back()->get_subcommands().empty()) path.push_back(path.back()->get_subcommands().front());
  return path;
}

// An option as the help shows it: a positional by its value name, any other
// by its long name.
std::string shown_name(const CLI::Option& o) {
  if (o.get_positional()) return o.get_type_name().empty() ? o.get_name(true) : o.get_type_name();
  if (!o.get_lnames().empty()) return "--" + o.get_lnames().front();
  return o.get_snames().empty() ? std::string() : "-" + o.get_snames().front();
}

// The parser names a positional by its field name, and a hidden option not
// at all; `type` (its value name) and whether it was given find that one.
std::string option_words(std::string_view name, std::string_view type, const CLI::App& app) {
  for (const CLI::App* at : chosen_path(app)) {
    for (const CLI::Option* o : at->get_options()) {
      if (name.empty()) {
        const bool hidden = o->get_group().empty();
        if (hidden && (type.empty() ? o->count() > 0 : o->get_type_name() == type)) return shown_name(*o);
      } else if (o->get_positional() && o->get_name(true) == name) {
        return shown_name(*o);
      }
    }
  }
  return escape_controls(name);
}

// A word where a command has to be chosen names none of them.
std::string unexpected_word(std::string_view word, const CLI::App& app) {
  if (word.size() > 1 && word.front() == '-') return "unknown option " + quoted(word.substr(0, word.find('=')));
  const CLI::App& at = *chosen_path(app).back();
  if (at.get_require_subcommand_min() > 0 && !at.get_subcommands({}).empty()) return "unknown command " + quoted(word);
  return "unexpected argument " + quoted(word);
}

// The parser's sentences start with a capital; ours go on after "program: ".
std::string lower_first(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string plain_words(const CLI::ParseError& error, const CLI::App& app) {
  const std::string message = error.what();
  const std::string_view m = message;
  if (m.starts_with(convert_prefix)) {
    const std::string_view rest = m.substr(convert_prefix.size());
    const auto equals = rest.find(" = ");
    if (equals != std::string_view::npos)
      return "invalid value " + quoted(rest.substr(equals + 3)) + " for " + escape_controls(rest.substr(0, equals));
  }
  if (m.starts_with(value_prefix)) {
    const auto at = m.find(not_allowed);
    if (at != std::string_view::npos)
      return "invalid value " + quoted(m.substr(value_prefix.size(), at - value_prefix.size())) + " for " +
             escape_controls(m.substr(at + not_allowed.size()));
  }
  for (const std::string_view prefix : extras_prefixes) {
    if (m.starts_with(prefix)) {
      const std::string_view words = m.substr(prefix.size());
      return unexpected_word(words.substr(0, words.find(' ')), app);
    }
  }
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (required && m.ends_with(required_suffix) && m.find(' ') == m.size() - required_suffix.size())
    return option_words(m.substr(0, m.size() - required_suffix.size()), {}, app) + std::string(required_suffix);
  const auto colon = m.find(": ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) && colon != std::string_view::npos &&
      m.ends_with(" missing")) {
    // "--ttl: 1 required TTL missing": an option given without its value.
    const auto type_at = m.find(" required ", colon);
    if (type_at != std::string_view::npos) {
      const std::string_view type = m.substr(type_at + 10, m.size() - 8 - type_at - 10);
      return option_words(m.substr(0, colon), type, app) + " needs a value";
    }
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) && colon != std::string_view::npos)
    return option_words(m.substr(0, colon), {}, app) + ": " + escape_controls(m.substr(colon + 2));
  return escape_controls(lower_first(message));
}

}  // namespace

int report_usage_error(std::ostream& err, std::string_view command, std::string_view what) {
  const std::string_view program = command.substr(0, command.find(' '));
  err << program << ": " << what << "\nTry '" << command << " --help' for more information.\n";
  return exit_usage;
}

std::string parse_error_text(const CLI::ParseError& error, const CLI::App& app) {
  // A word the parser could not place explains what it then found missing
  // or unexpected.
  if (dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ExtrasError*>(&error)) {
    const std::vector<std::string> extra = app.remaining(true);
    if (!extra.empty()) return unexpected_word(extra.front(), app);
  }
  return plain_words(error, app);
}

std::string chosen_command(const CLI::App& app) {
  std::string words;
  for (const CLI::App* at : chosen_path(app)) words += (words.empty() ? "" : " ") + at->get_name();
  return words;
}

}  // namespace quorvel::cli
