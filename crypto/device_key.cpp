#include "crypto/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_write.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::crypto {

Error device_key_length_error(const std::filesystem::path& path) {
  return Error(utf8_lossy(path.native()) + " must contain exactly 32 bytes");
}

namespace {

namespace fs = std::filesystem;

// Creates dir and its missing parents with mode 0700 (less the umask);
// folders that exist already are left as they are.
Result<void> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) QV_TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  return {};
}

// Makes the new name durable: without it a crash soon after could take the
// key away again while the device already goes by its id. Best effort.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// A program's own key file is held to what a private file is: a link to
// elsewhere, a file of another user or one that others may write to is
// refused (someone else could choose this device's identity); one that
// others may only read is narrowed to 0600, as a state folder is.
Result<void> check_own_key_file(int fd, const fs::path& key_path) {
  const std::string path = key_path.string();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno, "checking " + path));
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR, "reading " + path));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not safe to use: it is not a plain file");
  if (st.st_uid != ::geteuid())
    return fail(path + " is not safe to use: it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 022) != 0) return fail(path + " is not safe to use: other users can write to it");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return fail(Error::from_errno(errno, "restricting " + path));
  return {};
}

Result<SecretKey> read_key_file(const fs::path& key_path, bool own) {
  // Non-blocking: a FIFO put in the key's place would hold the open for
  // ever; it is refused as soon as it is seen.
  const int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (own ? O_NOFOLLOW : 0));
  if (fd < 0 && own && errno == ELOOP) return fail(key_path.string() + " is not safe to use: it is a link, not a file");
  if (fd < 0) return fail(Error::from_errno(errno, "reading " + key_path.string()));
  struct stat st {};
  if (!own && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return fail(key_path.string() + " is not safe to use: it is not a plain file");
  }
  if (own) {
    if (auto safe = check_own_key_file(fd, key_path); !safe) {
      ::close(fd);
      return fail(std::move(safe).error());
    }
  }
  // One byte more than a key tells a longer file apart without reading it all.
  std::array<std::uint8_t, 33> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      wipe(buf);
      return fail(Error::from_errno(e, "reading " + key_path.string()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != 32) {
    wipe(buf);
    return fail(device_key_length_error(key_path));
  }
  SecretKey key = SecretKey::from_seed(std::span<const std::uint8_t, 32>(buf.data(), 32));
  wipe(buf);
  return key;
}

}  // namespace

namespace {

// write_new_file, telling the caller whether the file came into being.
Result<void> write_new_file_noting(const fs::path& path, ByteSpan bytes, bool& created) {
  created = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "creating " + path.string()));
  created = true;
  auto close_with = [fd](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  if (auto written = write_all_fd(fd, bytes); !written) return close_with(std::move(written).error());
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return close_with(Error::from_errno(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<void> write_new_file(const fs::path& path, ByteSpan bytes) {
  bool created = false;
  return write_new_file_noting(path, bytes, created);
}

Result<std::optional<SecretKey>> own_device_key(const fs::path& dir) {
  const fs::path key_path = dir / device_key_file_name;
  struct stat st;
  if (::lstat(key_path.c_str(), &st) != 0) return std::optional<SecretKey>();
  auto key = read_key_file(key_path, true);
  if (!key) return fail(std::move(key).error());
  return std::optional<SecretKey>(std::move(*key));
}

Result<SecretKey> keep_device_key(const fs::path& dir, const SecretKey& key) {
  const fs::path key_path = dir / device_key_file_name;
  if (auto made = create_private_dirs(dir); !made)
    return fail(std::move(made).error().context("creating " + dir.string()));
  const std::string id_start = to_hex(key.public_key()).substr(0, 16);
  const fs::path temp_path = dir / (std::string(device_key_file_name) + "." + id_start + ".tmp");
  bool created = false;
  if (auto written = write_new_file_noting(temp_path, key.seed(), created); !written) {
    // A partly written secret is of no use to anyone; do not leave it behind.
    if (created) ::unlink(temp_path.c_str());
    return fail(std::move(written).error());
  }
  const int linked = ::link(temp_path.c_str(), key_path.c_str());
  const int link_errno = errno;
  ::unlink(temp_path.c_str());
  if (linked == 0) {
    sync_dir(dir);
    return key;
  }
  // Another process made the key first; both go on with its key.
  if (link_errno == EEXIST) return read_key_file(key_path, true);
  return fail("creating " + key_path.string() + ": " + Error::from_errno(link_errno).message());
}

Result<SecretKey> load_device_key(const fs::path& dir) {
  if (auto own = QV_TRY(own_device_key(dir))) return std::move(*own);
  return keep_device_key(dir, QV_TRY(SecretKey::try_generate()));
}

Result<std::optional<SecretKey>> find_device_key(const fs::path& dir) {
  const fs::path key_path = dir / device_key_file_name;
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<SecretKey>();
  auto key = read_key_file(key_path, false);
  if (!key) return fail(std::move(key).error());
  return std::optional<SecretKey>(std::move(*key));
}

}  // namespace quorvel::crypto
