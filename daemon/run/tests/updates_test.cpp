// The daemon's update state: why it cannot update itself, when an update
// may start, and how a failure's text is kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/tests/temp_dir.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/run/updates.hpp"

namespace quorvel::daemon {
namespace {

namespace us = proto::update_state;
using quorvel::testing::TempDir;

const InstalledPackage package{"linux-x86_64", "quorvel.deb"};

UpdateService service_with(const std::filesystem::path& updates, std::uint64_t build,
                           std::optional<InstalledPackage> installed) {
  return UpdateService(new_agent({}, std::chrono::seconds(0), nullptr, nullptr), nullptr,
                       UpdateService::Options{updates, build, std::move(installed)});
}

TEST(UpdateState, ADevelopmentBuildOrAProgramPutThereWithoutTheInstallerCannotUpdateAndNeverStarts) {
  TempDir dir;
  struct Case {
    std::uint64_t build;
    std::optional<InstalledPackage> installed;
    std::string_view text;
  };
  for (const auto& c : {Case{0, package, development_build_text}, Case{0, std::nullopt, development_build_text},
                        Case{314, std::nullopt, no_installer_text}}) {
    auto service = service_with(dir.path() / "updates", c.build, c.installed);
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)})) << c.build;
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)}));
  }
}

TEST(UpdateState, AnUpdateStartsOnlyFromAnIdleStateAndEarlierDownloadsAreGone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "updates");
  std::ofstream(dir.path() / "updates" / "quorvel.deb.qvpart") << "half a package";
  auto service = service_with(dir.path() / "updates", 314, package);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Idle{}));
  EXPECT_TRUE(service.start_if_idle());
  EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  EXPECT_FALSE(service.start_if_idle()) << "one update at a time";
  for (const auto& busy : {proto::UpdateState(us::Downloading{40}), proto::UpdateState(us::Installing{})}) {
    service.set_status(busy);
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), busy);
  }
  for (const auto& finished : {proto::UpdateState(us::Done{}), proto::UpdateState(us::Failed{"no"})}) {
    service.set_status(finished);
    EXPECT_TRUE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  }
  service.note_failure(Error("the download ended early").context("downloading the update"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Failed{"downloading the update: the download ended early"}));
}

TEST(UpdateState, AFailureTextLosesControlCharactersAndEndsWithin300BytesOnACharacter) {
  struct Case {
    std::string in, out;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"first line\nsecond\tpart\r", "first linesecondpart"},
      {"a\x7F" "b\xC2\x85" "c\xC2\xA0" "d", "abc\xC2\xA0" "d"},
      {std::string(400, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + euro, std::string(299, 'x')},
      {std::string(297, 'x') + euro + "y", std::string(297, 'x') + euro},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_failure_text(c.in), c.out) << c.in.size();
}

TEST(UpdateState, OnlyAProgramInUsrBinThatThePackageDatabaseListsCameFromThePackage) {
  TempDir root;
  EXPECT_FALSE(package_install_kind("/usr/bin/quorveld", root.path()));
  std::filesystem::create_directories(root.path() / "var/lib/dpkg/info");
  std::ofstream(root.path() / "var/lib/dpkg/info/quorvel.list") << "/usr/bin/quorveld\n";
  auto kind = package_install_kind("/usr/bin/quorveld", root.path());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->target, "linux-x86_64");
  EXPECT_EQ(kind->file_name, "quorvel.deb");
  EXPECT_FALSE(package_install_kind("/usr/local/bin/quorveld", root.path()));
}

}  // namespace
}  // namespace quorvel::daemon
