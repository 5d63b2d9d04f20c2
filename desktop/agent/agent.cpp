#include "desktop/agent/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/command.hpp"
#include "base/local_state_dir.hpp"
#include "base/overload.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

extern char** environ;

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The desktop's own environment, for a program of the person's own.
std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) {
      if (at < text.size()) lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// "+12" and "12" that fit in 32 bits.
bool cause_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string subnet_word(const proto::Subnet& subnet) { return subnet.to_string(); }

using Words = std::vector<std::string>;

// g++ 12 cannot take braced lists as arguments inside a coroutine: the
// words are built by these plain functions.
Words words(std::string_view a, std::string_view b) { return Words{std::string(a), std::string(b)}; }

Task<Result<void>> turn_on(fs::path program) {
  Words status_prefix, status_words = words("service", "status");
  auto status = co_await run_agent_command(program, std::move(status_prefix), std::move(status_words));
  if (!status) co_return fail(std::move(status).error());
  if (status->find("not in a network") != std::string::npos) co_return fail(std::string(needs_ticket_text));
  Words install_prefix, install_words = words("service", "install");
  auto installed = co_await run_agent_command(program, std::move(install_prefix), std::move(install_words));
  if (!installed) co_return fail(std::move(installed).error().context(std::string(service_not_started_text)));
  co_return Result<void>{};
}

}  // namespace

std::optional<fs::path> own_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<fs::path> find_sibling_program(std::string_view name) {
  auto own = own_program();
  if (!own) return std::nullopt;
  auto sibling = own->parent_path() / std::string(name);
  if (!regular_file(sibling)) return std::nullopt;
  return sibling;
}

Result<fs::path> agent_state_dir() {
  if (const char* dir = std::getenv("QUORVEL_AGENT_DIR")) return fs::path(dir);
  return local_state_dir("agent");
}

Task<Result<AgentOutput>> collect_agent_output(fs::path program, std::vector<std::string> args, std::string input) {
  Command command{program.string(), std::move(args), own_environment(), std::move(input)};
  // A page that drops its job cancels this task, which kills the command.
  auto ran = co_await run_command_unchecked_async(std::move(command));
  if (!ran) {
    const auto& error = ran.error();
    if (error.sys_errno() != 0) co_return fail(Error::from_errno(error.sys_errno(), "running " + program.string()));
    co_return fail(Error(error).context("running " + program.string()));
  }
  co_return AgentOutput{ran->status, ran->signal != 0, std::move(ran->out), std::move(ran->err)};
}

Task<Result<std::string>> run_agent_command(fs::path program, std::vector<std::string> prefix,
                                            std::vector<std::string> words, std::string input) {
  prefix.insert(prefix.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  auto output = co_await collect_agent_output(std::move(program), std::move(prefix), std::move(input));
  if (!output) co_return fail(std::move(output).error());
  if (output->status != 0 || output->signalled) co_return fail(read_agent_error(utf8_lossy(output->err)));
  co_return utf8_lossy(output->out);
}

std::string read_agent_error(std::string_view error_output) {
  std::vector<std::string_view> lines;
  for (auto line : split_lines(error_output)) lines.push_back(trim(line));
  std::size_t first = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("Error:")) {
      first = i;
      break;
    }
  if (first < lines.size()) {
    std::string_view head = lines[first];
    while (head.starts_with("Error:")) head = trim(head.substr(6));
    std::string message(head);
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (line.empty() || line == "Caused by:") continue;
      if (const auto colon = line.find(": "); colon != std::string_view::npos && cause_number(line.substr(0, colon)))
        line.remove_prefix(colon + 2);
      message += ": ";
      message += line;
    }
    return message;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) return std::string(*it);
  return "no reason given";
}

Task<Result<void>> apply_agent_change(fs::path program, AgentChange change) {
  if (auto* on = std::get_if<agent_change::TurnOn>(&change)) {
    if (on->ticket) {
      Words join_prefix, join_words = words("join", "-");
      std::string input = *on->ticket + "\n";
      auto joined =
          co_await run_agent_command(program, std::move(join_prefix), std::move(join_words), std::move(input));
      if (!joined) co_return fail(std::move(joined).error().context(std::string(could_not_join_text)));
    }
    co_return co_await turn_on(program);
  }
  Words command = std::visit(
      Overload{
          [](const agent_change::TurnOn&) { return std::vector<std::string>{}; },
          [](const agent_change::TurnOff&) { return std::vector<std::string>{"service", "uninstall"}; },
          [](const agent_change::OfferSubnet& o) {
            return std::vector<std::string>{"subnet", "offer", subnet_word(o.subnet)};
          },
          [](const agent_change::WithdrawSubnet& w) {
            return std::vector<std::string>{"subnet", "withdraw", subnet_word(w.subnet)};
          },
          [](const agent_change::SetExit& e) {
            return std::vector<std::string>{"exit", e.offer ? "offer" : "withdraw"};
          },
      },
      change);
  Words prefix;
  auto done = co_await run_agent_command(program, std::move(prefix), std::move(command));
  if (!done) co_return fail(std::move(done).error());
  co_return Result<void>{};
}

std::optional<std::string> find_machine_ticket(std::string_view text) {
  const auto at = text.find("qvj");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) break;
    ++end;
  }
  if (end - at <= 3) return std::nullopt;
  return std::string(text.substr(at, end - at));
}

Result<void> run_agent_change(std::string_view word, std::optional<std::string> ticket,
                              std::optional<proto::Subnet> subnet, std::string_view reply) {
  std::optional<AgentChange> change;
  if (word == "on") {
    if (ticket && *ticket == "-") {
      std::string line;
      std::getline(std::cin, line);
      ticket = std::string(trim(line));
    }
    change = agent_change::TurnOn{std::move(ticket)};
  } else if (word == "off") {
    change = agent_change::TurnOff{};
  } else if (word == "offer" && subnet) {
    change = agent_change::OfferSubnet{*subnet};
  } else if (word == "withdraw" && subnet) {
    change = agent_change::WithdrawSubnet{*subnet};
  } else if (word == "exit-offer") {
    change = agent_change::SetExit{true};
  } else if (word == "exit-withdraw") {
    change = agent_change::SetExit{false};
  }
  if (!change) return fail(std::string(bad_change_word_text));

  Runtime runtime(RuntimeOptions{1, 2});
  auto outcome = runtime.block_on([](AgentChange change) -> Task<Result<void>> {
    auto program = find_sibling_program("quorveld");
    if (!program) co_return fail(std::string(quorveld_missing_text));
    co_return co_await apply_agent_change(*program, std::move(change));
  }(std::move(*change)));
  std::cout << reply << ": " << (outcome ? std::string("ok") : outcome.error().text()) << "\n" << std::flush;
  return {};
}

}  // namespace quorvel::desktop
