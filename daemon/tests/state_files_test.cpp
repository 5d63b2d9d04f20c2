/*
 * Checks the files the daemon keeps in its state folder: the folder's own permissions, the trusted
 * peers, the exit offer and the control peers. Two policies for damage stand side by side: a bad
 * line in trusted_peers stops the caller and leaves the file alone, while a bad line in
 * control_peers is skipped and the rest is used. Writers return a result whose value, where there
 * is one, tells whether anything changed. Keys come from fixed seeds, so the tests can name the
 * same device repeatedly without storing it.
 */
#include "daemon/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The seed byte is repeated 32 times and the public half is returned, so equal seeds give equal
// ids in every run.
EndpointId key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return crypto::SecretKey::from_seed(bytes).public_key();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content; the parent folder must exist, since a failed open goes unreported
// here.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat looks at a link itself, not at its target, so pass the real folder to learn its mode. The
// mask keeps the setuid, setgid and sticky bits along with the nine permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(StateDir, ModesDecideWhetherItIsUsed) {
  struct Case {
    mode_t mode;
    std::string error;  // empty: usable, and then 0700
  };
  // Read access for others is repaired by tightening to 0700. Write access is refused: 0775 lets
  // the group write, 0702 everybody else.
  const Case cases[] = {
      {0700, ""}, {0755, ""}, {0711, ""}, {0775, " is not safe to use: other users can write to it"},
      {0702, " is not safe to use: other users can write to it"}};
  for (const auto& c : cases) {
    TempDir tmp;
    const auto dir = tmp.path / "state";
    // The mode is set with chmod afterwards because a newly created folder's mode is cut down by
    // the umask.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), c.mode);
    auto r = prepare_state_dir(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().text();
      EXPECT_EQ(mode_of(dir), 0700u) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().text(), dir.string() + c.error);
    }
  }
}

TEST(StateDir, MissingFoldersAreMadePrivateAndALinkLeadsToTheFolderItNames) {
  TempDir tmp;
  const auto dir = tmp.path / "a" / "b";
  ASSERT_TRUE(prepare_state_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent created on the way gets 0700 as well, not just the last folder.
  EXPECT_EQ(mode_of(tmp.path / "a"), 0700u);

  // A folder moved to another disk behind a link is judged where it is.
  const auto link = tmp.path / "link";
  fs::create_directory_symlink(dir, link);
  ::chmod(dir.c_str(), 0755);
  auto r = prepare_state_dir(link);
  EXPECT_TRUE(r) << r.error().text();
  // Preparing through the link tightened the folder behind it.
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  r = prepare_state_dir(link);
  ASSERT_FALSE(r);
  // The error names the path the caller gave, not the folder the link leads to.
  EXPECT_EQ(r.error().text(), link.string() + " is not safe to use: other users can write to it");

  // Giving a folder to another user takes root, so this part is left out in ordinary runs.
  if (::geteuid() == 0) {
    const auto theirs = tmp.path / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    auto refused = prepare_state_dir(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), theirs.string() + " is not safe to use: it belongs to another user (uid 12345)");
  }

  // A regular file stands where a parent folder is needed, so creation fails whoever runs the
  // test, root included.
  put(tmp.path / "file", "x");
  auto blocked = prepare_state_dir(tmp.path / "file" / "state");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "creating " + (tmp.path / "file" / "state").string());
}

TEST(TrustedPeers, AddedOnceSortedInLowerCaseHex) {
  TempDir tmp;
  const auto dir = tmp.path / "state";
  const auto file = dir / "trusted_peers";
  // Neither the folder nor the file exists yet; reading gives an empty set, and the first add
  // creates both.
  ASSERT_EQ(read_trusted_peers(dir).value().size(), 0u);
  ASSERT_TRUE(add_trusted_peer(dir, key(2)).value());
  EXPECT_EQ(slurp(file), std::string(trusted_peers_header) + crypto::format_endpoint_id(key(2)) + "\n");
  const std::string before = slurp(file);
  // A known id gives false and leaves the file's bytes as they were.
  ASSERT_FALSE(add_trusted_peer(dir, key(2)).value());
  EXPECT_EQ(slurp(file), before);

  ASSERT_TRUE(add_trusted_peer(dir, key(1)).value());
  // Public keys do not follow the order of their seeds, so the expected order is taken from
  // comparing the ids themselves.
  auto lo = std::min(key(1), key(2)), hi = std::max(key(1), key(2));
  EXPECT_EQ(slurp(file), std::string(trusted_peers_header) + crypto::format_endpoint_id(lo) + "\n" +
                             crypto::format_endpoint_id(hi) + "\n");
}

TEST(TrustedPeers, TextFormsOfIds) {
  std::string upper = crypto::format_endpoint_id(key(3));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string b32 = crypto::to_base32(key(4));
  for (auto& c : b32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One text covers a comment line, a blank line, leading spaces, a trailing comment, a CRLF
  // ending, upper-case hexadecimal and upper-case base32. key(3) appears twice in different case
  // and counts once, leaving two ids.
  const std::string text = "# who may call\n\n  " + upper + "  # the laptop\r\n" + b32 + "\n" +
                           crypto::format_endpoint_id(key(3)) + "\n";
  auto ids = parse_trusted_peers(text);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::set<EndpointId>{key(3), key(4)}));

  auto bad = parse_trusted_peers("# c\n\nabc\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "line 3: invalid endpoint id");
}

TEST(TrustedPeers, DamagedFileStopsTheCallerAndIsKept) {
  TempDir tmp;
  put(tmp.path / "trusted_peers", "# c\nnot-an-id\n");
  auto r = add_trusted_peer(tmp.path, key(1));
  ASSERT_FALSE(r);
  // The chain runs from the outermost context to the cause: first the file, then the line in it.
  EXPECT_EQ(r.error().chain().at(0), "parsing " + (tmp.path / "trusted_peers").string());
  EXPECT_EQ(r.error().chain().at(1), "line 2: invalid endpoint id");
  EXPECT_EQ(slurp(tmp.path / "trusted_peers"), "# c\nnot-an-id\n");
}

TEST(TrustedPeers, AFileThatCannotBeWrittenGivesTheSystemsWordsAlone) {
  TempDir tmp;
  // A link into a folder that does not exist: nothing to read, and no file can be made there.
  fs::create_symlink(tmp.path / "gone" / "trusted_peers", tmp.path / "trusted_peers");
  auto r = add_trusted_peer(tmp.path, key(1));
  ASSERT_FALSE(r);
  // One entry means that no "writing ..." context is put in front of the system's error, unlike
  // the exit offer below.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{std::strerror(ENOENT)});
}

TEST(ExitOffer, WrittenOnceAndADirectoryIsNoOffer) {
  TempDir tmp;
  // Pins the text's length, so an accidental edit of the wording is noticed.
  EXPECT_EQ(exit_offer_text.size(), 212u);
  EXPECT_FALSE(exit_offered(tmp.path));
  ASSERT_TRUE(offer_exit(tmp.path).value());
  EXPECT_TRUE(exit_offered(tmp.path));
  EXPECT_EQ(slurp(tmp.path / "exit_offer"), exit_offer_text);
  // The second call finds the offer in place and reports that nothing was written.
  EXPECT_FALSE(offer_exit(tmp.path).value());

  TempDir other;
  // A folder of that name does not count as an offer, and it also blocks writing one, so the call
  // fails instead of returning false.
  fs::create_directory(other.path / "exit_offer");
  EXPECT_FALSE(exit_offered(other.path));
  auto r = offer_exit(other.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + (other.path / "exit_offer").string());
}

TEST(ControlPeers, LinesAndWhatTheyGive) {
  const std::string a = crypto::format_endpoint_id(key(1));
  struct Case {
    std::string line;
    std::optional<std::uint8_t> permissions;  // absent: line skipped
    std::optional<std::uint64_t> expires;
  };
  // An id alone grants everything, and "none" keeps the device listed with no bits. One unknown
  // permission name drops the whole line. An unreadable expiry drops just the expiry: "soon", "-"
  // and 99999999999999999999, which is above the 64-bit maximum of 18446744073709551615, leave the
  // permissions in force without an end.
  const Case cases[] = {
      {a, proto::Permissions::all, std::nullopt},
      {a + " none", 0, std::nullopt},
      {a + " exec,fly", std::nullopt, std::nullopt},
      {a + " all +1700000000000", proto::Permissions::all, 1700000000000},
      {a + " all soon", proto::Permissions::all, std::nullopt},
      {a + "\tRead,Shell  42\r", proto::Permissions::read | proto::Permissions::shell, 42},
      {a + " all -", proto::Permissions::all, std::nullopt},
      {a + " all 99999999999999999999", proto::Permissions::all, std::nullopt},
      {"nope all 5", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto peers = parse_control_peers(c.line + "\n");
    if (!c.permissions) {
      EXPECT_TRUE(peers.permissions.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(peers.permissions.size(), 1u) << c.line;
    EXPECT_EQ(peers.permissions.at(key(1)).bits, *c.permissions) << c.line;
    if (c.expires) EXPECT_EQ(peers.expires_ms.at(key(1)), *c.expires) << c.line;
    else EXPECT_TRUE(peers.expires_ms.empty()) << c.line;
  }
}

// A device named on two lines: the later line's permissions count, and an
// expiry stays until a later line gives another.
TEST(ControlPeers, ALaterLineOfTheSameDeviceReplacesItsPermissionsAndOnlyTheExpiryItGives) {
  const std::string a = crypto::format_endpoint_id(key(1));
  struct Case {
    std::string lines;
    std::uint8_t permissions;
    std::optional<std::uint64_t> expires;
  };
  // "all 42" followed by "read" ends as read with expiry 42, because the second line gives no
  // time. In the last case "exec,fly" makes the second line unreadable as a whole, so its 7 is
  // ignored too and read with 42 remains.
  const Case cases[] = {
      {a + " all 42\n" + a + " read\n", proto::Permissions::read, 42},
      {a + " all 42\n" + a + " read -\n", proto::Permissions::read, 42},
      {a + " all 42\n" + a + " read soon\n", proto::Permissions::read, 42},
      {a + " all 42\n" + a + " read 7\n", proto::Permissions::read, 7},
      {a + " read\n" + a + " all 7\n", proto::Permissions::all, 7},
      {a + " read 42\n" + a + " exec,fly 7\n", proto::Permissions::read, 42},
  };
  for (const auto& c : cases) {
    const auto peers = parse_control_peers(c.lines);
    ASSERT_EQ(peers.permissions.size(), 1u) << c.lines;
    EXPECT_EQ(peers.permissions.at(key(1)).bits, c.permissions) << c.lines;
    const auto expiry = peers.expires_ms.find(key(1));
    // Turns a missing map entry into nullopt, so absence and value go through one comparison.
    EXPECT_EQ(expiry == peers.expires_ms.end() ? std::nullopt : std::optional(expiry->second), c.expires) << c.lines;
  }
}

TEST(ControlPeers, SavedListReadsBackAndDamageIsSkipped) {
  TempDir tmp;
  EXPECT_EQ(load_control_peers(tmp.path), ControlPeers{});
  ControlPeers peers;
  peers.permissions[key(1)] = proto::Permissions{proto::Permissions::exec | proto::Permissions::shell |
                                                 proto::Permissions::read};
  peers.permissions[key(2)] = proto::Permissions{proto::Permissions::all};
  peers.expires_ms[key(2)] = 7;
  ASSERT_TRUE(save_control_peers(tmp.path, peers));
  EXPECT_EQ(load_control_peers(tmp.path), peers);
  // Permissions are written by name in the order exec, shell, read. The newline right after them
  // shows that a device without an expiry gets no third field.
  EXPECT_NE(slurp(tmp.path / "control_peers").find(" exec,shell,read\n"), std::string::npos);

  // The old content is read while the argument is built, before put opens the file and empties it.
  // The saved lines then sit between two damaged ones, and both must be skipped.
  put(tmp.path / "control_peers", "garbage line\n" + slurp(tmp.path / "control_peers") + "\xff\xfe\n");
  EXPECT_EQ(load_control_peers(tmp.path), peers);
}

}  // namespace
}  // namespace quorvel::daemon
