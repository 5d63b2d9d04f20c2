/*
 * Searches program output for secrets. secrets_in_logs() finds the programs' state folders from
 * their arguments and environment, adds the keys those folders hold to the given list, then reads
 * the programs' standard output and error and the .log files under the folders line by line. A
 * text shaped like a key is excused in a program's two outputs when that program printed it as an
 * answer, but not in a log file.
 */
#include "control/world/log_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>

#include "crypto/encoding.hpp"

namespace quorvel::testing {
namespace fs = std::filesystem;

namespace {

bool is_base32(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// The join keys and join tickets in the line, whoever made them.
std::set<std::string> key_shapes(const std::string& line) {
  std::set<std::string> out;
  // The least count of base32 characters keeps short look-alikes out: "qvk-" with 15 of them is
  // passed over, with 16 it counts.
  for (const auto& [prefix, least] : {std::pair<std::string_view, std::size_t>{"qvk-", 16}, {"qvj", 40}}) {
    // The search goes on one character after a hit, so a prefix inside an earlier match is found
    // too.
    for (auto at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      std::size_t n = 0;
      for (auto i = at + prefix.size(); i < line.size() && is_base32(line[i]); ++i) ++n;
      if (n >= least) out.insert(line.substr(at, prefix.size() + n));
    }
  }
  return out;
}

// What a command printed alone on a line of its standard output, when that
// is a join key or ticket: the answer it was asked for (`key create`).
std::set<std::string> answers_of(const fs::path& out) {
  std::set<std::string> answers;
  std::ifstream in(out, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto shapes = key_shapes(line);
    if (shapes.size() == 1 && *shapes.begin() == line) answers.insert(line);
  }
  return answers;
}

std::vector<fs::path> state_folders(const StartedProgram& program) {
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < program.args.size(); ++i) {
    const auto& a = program.args[i];
    if (a == "--state-dir" && i + 1 < program.args.size()) out.emplace_back(program.args[i + 1]);
    // 12 is the length of "--state-dir=".
    if (a.starts_with("--state-dir=")) out.emplace_back(a.substr(12));
  }
  for (const auto& [name, value] : program.env)
    if (name.starts_with("QUORVEL_") && name.ends_with("_DIR")) out.emplace_back(value);
  return out;
}

void add_folder_secrets(const fs::path& folder, std::vector<Secret>& secrets) {
  std::ifstream key(folder / "device.key", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(key)), {});
  // A missing file reads as empty, so a folder without a device key adds nothing here.
  if (bytes.size() == 32)
    for (auto& s : key_forms("the device key of " + folder.string(), std::span<const std::uint8_t, 32>(bytes.data(), 32)))
      secrets.push_back(std::move(s));
  std::ifstream keys(folder / "access-keys");
  for (std::string line; std::getline(keys, line);)
    if (line.size() >= 16 && !line.starts_with("#")) secrets.push_back({"a relay access key of " + folder.string(), line});
}

void look_through(const fs::path& file, const std::set<std::string>& answers, const std::vector<Secret>& secrets,
                  std::vector<std::string>& findings) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // One finding a line: the first secret it shows.
    const auto shown = std::find_if(secrets.begin(), secrets.end(),
                                    [&](const Secret& s) { return line.find(s.text) != std::string::npos; });
    const auto shapes = key_shapes(line);
    // A known secret is reported even when the program printed it as an answer; answers excuse
    // only the shapes tested next, and a line without shapes passes because the empty set is
    // included in every set.
    if (shown != secrets.end())
      findings.push_back(file.string() + ": " + shown->what + ": " + line);
    else if (!std::includes(answers.begin(), answers.end(), shapes.begin(), shapes.end()))
      findings.push_back(file.string() + ": a join key or ticket: " + line);
  }
}

}  // namespace

std::vector<Secret> key_forms(const std::string& what, std::span<const std::uint8_t, 32> key) {
  auto hex = crypto::to_hex(key);
  auto upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return {{what, hex}, {what, upper}, {what, crypto::to_base32(key)}};
}

std::vector<std::string> secrets_in_logs(const std::vector<StartedProgram>& programs, std::vector<Secret> secrets) {
  // A set, so a folder that two programs share is read once.
  std::set<fs::path> folders;
  for (const auto& p : programs)
    for (auto& f : state_folders(p)) folders.insert(std::move(f));
  for (const auto& f : folders) add_folder_secrets(f, secrets);
  // An empty text would be found in every line; World notes one for a relay without a key.
  std::erase_if(secrets, [](const Secret& s) { return s.text.empty(); });

  std::vector<std::string> findings;
  for (const auto& p : programs) {
    const auto answers = answers_of(p.out);
    look_through(p.out, answers, secrets, findings);
    look_through(p.err, answers, secrets, findings);
  }
  for (const auto& folder : folders) {
    // With an error code the walk ends quietly at a missing folder or a failed step instead of
    // throwing.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".log") look_through(it->path(), {}, secrets, findings);
    }
  }
  return findings;
}

}  // namespace quorvel::testing
