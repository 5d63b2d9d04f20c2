// This computer's HTTPS state in its state folder: the list of trusted
// network authorities, and forgetting all of it when the computer leaves.

#include "mesh/https/trusted.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "base/private_file.hpp"
#include "base/tests/temp_dir.hpp"
#include "mesh/https/authority.hpp"

namespace quorvel::mesh::https {
namespace {

namespace fs = std::filesystem;

TEST(HttpsTrusted, TheListIsKeptPrivatelyAndAnEmptyOneIsNoFile) {
  quorvel::testing::TempDir dir;
  EXPECT_TRUE(read_https_trusted(dir.path()).empty());
  const TrustedList two{{0x30, 0x82, 0x01}, {0x30, 0x03}};
  ASSERT_TRUE(write_https_trusted(dir.path(), two));
  EXPECT_EQ(read_https_trusted(dir.path()), two);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / https_trusted_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count, then each entry with its length.
  EXPECT_EQ(*read_file(dir.path() / https_trusted_file),
            (std::vector<std::uint8_t>{2, 3, 0x30, 0x82, 0x01, 2, 0x30, 0x03}));

  ASSERT_TRUE(write_https_trusted(dir.path(), {}));
  EXPECT_FALSE(fs::exists(dir.path() / https_trusted_file));
  clear_https_trusted(dir.path());  // nothing there: no failure

  // A damaged file reads as nothing trusted.
  ASSERT_TRUE(write_private_file(dir.path() / https_trusted_file, std::string_view("\x05\x01")));
  EXPECT_TRUE(read_https_trusted(dir.path()).empty());

  // A folder where the file would go cannot be written, and says where.
  fs::remove(dir.path() / https_trusted_file);
  fs::create_directory(dir.path() / https_trusted_file);
  fs::create_directory(dir.path() / https_trusted_file / "x");
  auto blocked = write_https_trusted(dir.path(), two);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find((dir.path() / https_trusted_file).string()), std::string::npos)
      << blocked.error().text();
}

TEST(HttpsTrusted, LeavingForgetsTheListTheAuthorityKeyAndTheCertificatesFolder) {
  quorvel::testing::TempDir dir;
  ASSERT_TRUE(write_https_trusted(dir.path(), {{1, 2, 3}}));
  ASSERT_TRUE(write_private_file(dir.path() / authority_key_file, std::string_view("a key")));
  fs::create_directories(dir.path() / https_folder / "certs");
  ASSERT_TRUE(write_private_file(dir.path() / https_folder / "certs" / "nas.pem", std::string_view("pem")));
  ASSERT_TRUE(write_private_file(dir.path() / "control.toml", std::string_view("control = \"x\"\n")));

  forget_https_state(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / https_trusted_file));
  EXPECT_FALSE(fs::exists(dir.path() / authority_key_file));
  EXPECT_FALSE(fs::exists(dir.path() / https_folder));
  EXPECT_TRUE(fs::exists(dir.path() / "control.toml"));
  // Again, with nothing left: every step's failure is ignored.
  forget_https_state(dir.path());
}

}  // namespace
}  // namespace quorvel::mesh::https
