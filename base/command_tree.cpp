/*
 * Parses a command line against a CLI11 command tree and turns each outcome into output and an
 * exit code. parse_command_tree first scans the words itself for a lone group or an unknown
 * subcommand. It then runs the parser, maps its exceptions to help, version or usage errors, and
 * finally serves the help subcommands, which the add functions have registered in the same tree. A
 * non-null command in the result is the one to run; with a null one the output is already written
 * and the number is the exit code.
 */
#include "base/command_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/clean_text.hpp"
#include "base/text.hpp"

namespace quorvel::cli {

// CLI11 takes an empty string from a validator as acceptance and anything else as the error
// message.
const CLI::Validator valid_text(
    [](std::string& text) -> std::string {
      if (is_utf8(text)) return {};
      return "invalid UTF-8 was detected in the value";
    },
    "");

// Takes plain digits only, so "+5", "-1", " 7" and "0x10" are refused, while leading zeros as in
// "007" pass. The text itself is left unchanged for the conversion that follows.
CLI::Validator decimal_unsigned(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (text.empty()) return "not a number";
        std::uint64_t value = 0;
        for (char c : text) {
          if (c < '0' || c > '9') return "not a decimal number: " + text;
          const auto d = static_cast<std::uint64_t>(c - '0');
          if (value > (max - d) / 10) return "more than " + std::to_string(max) + ": " + text;
          value = value * 10 + d;
        }
        return {};
      },
      "");
}

CLI::App* add_group(CommandTree& tree, CLI::App& parent, const std::string& name, const std::string& about) {
  auto* g = parent.add_subcommand(name, about);
  g->require_subcommand(1);
  tree.groups.push_back(g);
  return g;
}

void add_help_subcommand(CommandTree& tree, CLI::App* group) {
  // Allocated on the heap because add_option keeps a reference to names: the object must stay at
  // its address when tree.helps grows, and must live as long as the app.
  auto help = std::make_unique<HelpCommand>();
  help->app = group->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->app->add_option("subcommand", help->names, "The subcommand whose help to print")->type_name("COMMAND");
  tree.helps.push_back(std::move(help));
}

namespace {

// The chain of commands the parser entered, the root first.
std::vector<CLI::App*> chosen_path(CLI::App* root) {
  std::vector<CLI::App*> path{root};
  for (;;) {
    // Without an argument, get_subcommands returns those the parser matched; get_subcommands({}),
    // used elsewhere here, lists all that are defined. Before a parse the path is therefore the
    // root alone.
    auto subs = path.back()->get_subcommands();
    if (subs.empty()) return path;
    path.push_back(subs.front());
  }
}

std::string command_line_name(const std::vector<CLI::App*>& path) {
  std::string name;
  for (auto* a : path) {
    if (!name.empty()) name += ' ';
    name += a->get_name();
  }
  return name;
}

// "Usage: quorveld join [OPTIONS] <TICKET>": the visible positionals by their
// value names, and whether a subcommand follows.
std::string usage_of(const CLI::App* app, const std::string& name) {
  std::string usage = "Usage: " + name + " [OPTIONS]";
  for (const CLI::Option* o : app->get_options()) {
    // An empty group is how CLI11 hides an option. Of the rest, a required positional of type
    // TICKET shows as <TICKET>, an optional one as [TICKET], with "..." added when it takes
    // several values.
    if (!o->get_positional() || o->get_group().empty()) continue;
    const std::string shown_name = o->get_type_name().empty() ? o->get_name() : o->get_type_name();
    std::string shown = o->get_required() ? "<" + shown_name + ">" : "[" + shown_name + "]";
    if (o->get_items_expected_max() > 1) shown += "...";
    usage += " " + shown;
  }
  if (!app->get_subcommands({}).empty()) usage += " <COMMAND>";
  return usage;
}

// The parser's own usage line would list hidden positionals as "[]" and the
// visible ones by their field names.
class TreeFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override { return usage_of(app, name) + "\n"; }
};

void use_tree_formatter(CLI::App* app, const std::shared_ptr<TreeFormatter>& formatter) {
  app->formatter(formatter);
  // Each app holds its own formatter pointer, copied from the parent when the subcommand was made,
  // so setting it on the root alone would not reach subcommands that already exist.
  for (CLI::App* sub : app->get_subcommands({})) use_tree_formatter(sub, formatter);
}

// The help of `app` itself (CLI::App::help would show that of a subcommand
// chosen below it), named by its whole path; the longer about text when
// asked for.
std::string help_of(const CommandTree& tree, CLI::App* app, const std::vector<CLI::App*>& path, bool long_form) {
  const auto more = tree.more.find(app);
  if (!long_form || more == tree.more.end())
    return app->get_formatter()->make_help(app, command_line_name(path), CLI::AppFormatMode::Normal);
  const std::string about = app->get_description();
  // The formatter reads the description from the app, so the long text is put there for one call
  // and taken out again; left in place, the next help would append it twice. The short text is
  // expected without a final period.
  app->description(about + ".\n\n" + more->second);
  std::string help = app->get_formatter()->make_help(app, command_line_name(path), CLI::AppFormatMode::Normal);
  app->description(about);
  return help;
}

void report_at(const std::vector<CLI::App*>& path, const std::string& message, std::ostream& err) {
  cli::report_usage_error(err, command_line_name(path), message);
}

bool contains(const std::vector<std::string>& names, const std::string& word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The words of the command line without the global options.
std::vector<std::string> command_words(const CommandTree& tree, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // From "--" on everything is kept, the marker included, because the scans of these words
      // stop at it.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (contains(tree.value_options, word)) {
      // Skips the option's value too: with --dir among the value options, "--dir x join" leaves
      // just "join". The "--dir=x" form is one word and is dropped below.
      ++i;
      continue;
    }
    if (contains(tree.flag_options, word)) continue;
    const auto equals = word.find('=');
    if (equals != std::string::npos && contains(tree.value_options, word.substr(0, equals))) continue;
    words.push_back(word);
  }
  return words;
}

// The program or a group and nothing else shows the help instead of an error.
CLI::App* bare_group(CommandTree& tree, const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (args.empty()) return tree.root.get();
  // Counting words instead of args lets a group with global options around it still qualify.
  // Global options alone leave no words and go on to the parser.
  if (words.size() != 1) return nullptr;
  for (CLI::App* g : tree.groups)
    if (g != tree.root.get() && g->get_parent() == tree.root.get() && g->get_name() == words[0]) return g;
  return nullptr;
}

// The first word at the root, and the word after a group, must name a
// subcommand; the parser would report only that one is missing.
std::optional<std::pair<std::vector<CLI::App*>, std::string>> unknown_subcommand(CommandTree& tree,
                                                                                const std::vector<std::string>& words) {
  std::vector<CLI::App*> path{tree.root.get()};
  for (const std::string& word : words) {
    if (word == "--") return std::nullopt;
    if (!word.empty() && word[0] == '-') continue;
    CLI::App* at = path.back();
    // A command without subcommands ends the search, as later words are its own arguments. For
    // "net bogus", where net is a group, the result is the path down to net and the word "bogus",
    // so the error names the right level.
    if (at->get_subcommands({}).empty()) return std::nullopt;
    CLI::App* sub = nullptr;
    for (CLI::App* s : at->get_subcommands({}))
      if (s->get_name() == word) sub = s;
    if (!sub) return std::pair{path, word};
    path.push_back(sub);
  }
  return std::nullopt;
}

// -h asks for the short help; --help and `help` for the long one.
bool wants_long_help(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") break;
    if (word == "--help") return true;
    if (word == "-h") return false;
  }
  return true;
}

}  // namespace

ParsedCommand parse_command_tree(CommandTree& tree, const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const std::function<void()>& check) {
  CLI::App& app = *tree.root;
  use_tree_formatter(&app, std::make_shared<TreeFormatter>());
  if (!args.empty()) {
    const std::string& path = args[0];
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // An argument such as "/usr/bin/" has no base name; then, or when it is not UTF-8, the tree
    // keeps the name it was built with.
    if (!base.empty() && is_utf8(base)) app.name(base);
  }
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  const std::vector<std::string> words = command_words(tree, rest);
  const bool long_help = wants_long_help(words);

  if (CLI::App* g = bare_group(tree, rest, words)) {
    std::vector<CLI::App*> path{&app};
    if (g != &app) path.push_back(g);
    err << help_of(tree, g, path, true);
    return {nullptr, exit_usage};
  }

  if (auto unknown = unknown_subcommand(tree, words)) {
    report_at(unknown->first, "unknown command '" + escape_controls(unknown->second) + "'", err);
    return {nullptr, exit_usage};
  }

  // CLI11's vector overload of parse takes the arguments last first.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
    // Inside the try block so that a CLI::ParseError thrown by check is reported like one of the
    // parser's own. The help and version exceptions derive from ParseError, so their handlers must
    // stay ahead of the general one.
    if (check) check();
  } catch (const CLI::CallForHelp&) {
    const auto path = chosen_path(&app);
    out << help_of(tree, path.back(), path, long_help);
    return {nullptr, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return {nullptr, 0};
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return {nullptr, 0};
  } catch (const CLI::ParseError& e) {
    report_at(chosen_path(&app), parse_error_text(e, app), err);
    return {nullptr, exit_usage};
  }

  for (const auto& h : tree.helps) {
    if (!h->app->parsed()) continue;
    CLI::App* of = h->app->get_parent();
    std::vector<CLI::App*> path = chosen_path(&app);
    path.pop_back();  // the help command itself
    // Descends one level per name, starting from the parent of the help command: "help net show"
    // prints the help of show under net. With no names the parent's own help is printed.
    for (const std::string& name : h->names) {
      CLI::App* sub = nullptr;
      try {
        sub = of->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        report_at(path, "unknown command '" + escape_controls(name) + "'", err);
        return {nullptr, exit_usage};
      }
      of = sub;
      path.push_back(of);
    }
    out << help_of(tree, of, path, true);
    return {nullptr, 0};
  }

  const auto path = chosen_path(&app);
  if (path.size() < 2) {
    // The tree requires a subcommand; this is a disagreement between the
    // tree and the parser.
    report_at(path, "a subcommand is required but one was not provided", err);
    return {nullptr, exit_usage};
  }
  return {path.back(), 0};
}

}  // namespace quorvel::cli
