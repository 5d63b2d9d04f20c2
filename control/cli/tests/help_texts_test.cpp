// The help of every command of the six programs, the hidden ones too, as
// people read it: it sends nobody to a program, a file or a system that is
// not there.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::control {
namespace {

// The subcommands a help lists below "Subcommands:", one a line.
std::vector<std::string> listed_subcommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  bool in_list = false;
  while (std::getline(lines, line)) {
    if (line == "Subcommands:") {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (line.empty() || line[0] != ' ') break;
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (!name.empty() && name != "help") names.push_back(name);
  }
  return names;
}

// The subcommands that no help lists (a program starts them itself, or they
// only refuse on this system): their help is read all the same.
const std::map<std::string, std::vector<std::string>> hidden_subcommands = {
    {"quorveld", {"screen-helper", "service-run", "admin-files", "in-job", "as-account"}},
};

TEST(HelpTexts, NoHelpOfAnyCommandNamesWhatIsNotHere) {
  quorvel::testing::TempDir dir;
  const std::vector<std::string> elsewhere = {"`qv",     "qv ",  "quorvel-console", "quorvel-mesh", "docs/",
                                              "Windows", "Mac ", "elevated",        "menu bar"};
  std::size_t helps = 0;
  for (const std::string program :
       {"quorvel-control", "quorveld", "quorvel-network", "quorvel-net", "quorvel-relay", "quorvel"}) {
    std::vector<std::vector<std::string>> commands{{}};
    if (auto it = hidden_subcommands.find(program); it != hidden_subcommands.end())
      for (const auto& name : it->second) commands.push_back({name});
    while (!commands.empty()) {
      const std::vector<std::string> command = commands.back();
      commands.pop_back();
      std::vector<std::string> args = command;
      args.push_back("--help");
      const auto r = quorvel::testing::run(dir.path(), args, {}, program);
      std::string shown = program;
      for (const auto& word : command) shown += " " + word;
      ASSERT_EQ(r.status, 0) << shown << "\n" << r.err;
      ++helps;
      for (const auto& word : elsewhere) EXPECT_EQ(r.out.find(word), std::string::npos) << shown << ": " << word;
      for (const auto& sub : listed_subcommands(r.out)) {
        std::vector<std::string> deeper = command;
        deeper.push_back(sub);
        commands.push_back(std::move(deeper));
      }
    }
  }
  // The six programs and their commands: the walk went below the first level.
  EXPECT_GT(helps, 40u);
}

}  // namespace
}  // namespace quorvel::control
