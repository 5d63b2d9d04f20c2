#include "daemon/front_choice.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

proto::Front front(std::optional<std::string> name, std::string to, std::optional<std::string> host = std::nullopt) {
  return proto::Front{std::move(name), std::move(to), std::move(host)};
}

TEST(FrontChoice, ReplacingMovesToTheEndAndTheFileIsPretty) {
  TempDir tmp;
  EXPECT_TRUE(read_serve_file(tmp.path).value().empty());
  EXPECT_FALSE(add_front(tmp.path, front("wiki", "8080")).value());
  EXPECT_FALSE(add_front(tmp.path, front(std::nullopt, "3000", "app.local")).value());
  EXPECT_TRUE(add_front(tmp.path, front("wiki", "8081")).value());
  const auto fronts = read_serve_file(tmp.path).value();
  ASSERT_EQ(fronts.size(), 2u);
  EXPECT_EQ(fronts[0], front(std::nullopt, "3000", "app.local"));
  EXPECT_EQ(fronts[1], front("wiki", "8081"));
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"),
            "[\n  {\n    \"name\": null,\n    \"to\": \"3000\",\n    \"host\": \"app.local\"\n  },\n"
            "  {\n    \"name\": \"wiki\",\n    \"to\": \"8081\",\n    \"host\": null\n  }\n]");
  EXPECT_FALSE(fs::exists(tmp.path / "https" / "serve.json.new"));

  ASSERT_TRUE(remove_front(tmp.path, std::nullopt).value());
  ASSERT_TRUE(remove_front(tmp.path, "wiki").value());
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), "[]");
}

TEST(FrontChoice, SixteenAtMostAndBadFrontsNeverWritten) {
  TempDir tmp;
  for (int i = 0; i < 16; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    ASSERT_TRUE(add_front(tmp.path, front(name, "80")));
  }
  auto seventeenth = add_front(tmp.path, front("extra", "80"));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().text(), "a machine serves at most 16 things");
  EXPECT_TRUE(add_front(tmp.path, front("s3", "81")).value());

  const std::string before = slurp(tmp.path / "https" / "serve.json");
  EXPECT_FALSE(add_front(tmp.path, front("Bad Name!", "80")));
  EXPECT_FALSE(remove_front(tmp.path, "never").value());
  EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), before);
}

TEST(FrontChoice, DamagedFileIsAnErrorNamingIt) {
  TempDir tmp;
  fs::create_directories(tmp.path / "https");
  const std::string cases[] = {"{\"name\": null}", "[{\"name\": 1, \"to\": \"80\"}]", "not json"};
  for (const auto& text : cases) {
    std::ofstream(tmp.path / "https" / "serve.json") << text;
    auto r = add_front(tmp.path, front("a", "80"));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "reading " + (tmp.path / "https" / "serve.json").string()) << text;
    EXPECT_EQ(slurp(tmp.path / "https" / "serve.json"), text);
  }
}

TEST(FrontChoice, AdminsChoiceAndDescriptions) {
  TempDir tmp;
  ASSERT_TRUE(set_admins_choose(tmp.path, false));  // nothing to remove
  ASSERT_TRUE(set_admins_choose(tmp.path, true));
  EXPECT_TRUE(admins_choose(tmp.path));
  EXPECT_EQ(fs::file_size(tmp.path / "https" / "serve-admins"), 0u);
  ASSERT_TRUE(set_admins_choose(tmp.path, false));
  EXPECT_FALSE(admins_choose(tmp.path));

  EXPECT_EQ(describe_front(front(std::nullopt, "8080", "wiki.local")), "its own name -> 8080 (Host: wiki.local)");
  EXPECT_EQ(describe_front(front("git", "127.0.0.1:3000")), "git -> 127.0.0.1:3000");
}

}  // namespace
}  // namespace quorvel::daemon
