/*
 * Builds the folder by hand: a payload file, its archived record and, where asked for, the current
 * or stable record that names it. Payload, version, size and hash all follow from target and
 * build, so a test can work out the expected contents again instead of keeping them. The free
 * functions need no fixture class, while UpdatesFolder ties them to a key and a store of its own.
 */
#pragma once
// A temporary updates folder with a release key, and helpers that place
// releases in it the way a publish leaves them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/updates/release_store.hpp"
#include "crypto/sha.hpp"
#include "mesh/control/release_signatures.hpp"
#include "proto/body.hpp"

namespace quorvel::updates::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-updates-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline std::string payload_of(std::string_view target, std::uint64_t build) {
  return std::string(target) + " payload of build " + std::to_string(build);
}

// Build 42 becomes version "0.5.42". Size and hash are taken from `payload`, so the record fits
// just those bytes.
inline proto::Release release_of(std::string_view target, std::uint64_t build, std::string_view payload) {
  proto::Release r;
  r.target = std::string(target);
  r.version = "0.5." + std::to_string(build);
  r.build = build;
  r.size = payload.size();
  r.sha256 = crypto::sha256(crypto::as_bytes(payload));
  return r;
}

struct UpdatesFolder : ::testing::Test {
  fs::path dir = make_temp_dir();
  crypto::SecretKey key = crypto::SecretKey::generate();
  // Initialised from `dir` and `key`, so it has to be declared after both.
  ReleaseStore store{dir, key.public_key()};

  ~UpdatesFolder() override {
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  proto::SignedRelease signed_of(std::string_view target, std::uint64_t build) {
    return mesh::sign_release(key, release_of(target, build, payload_of(target, build)));
  }
  // The payload and the archived record of a build, as a publish leaves them.
  proto::SignedRelease place_build(std::string_view target, std::uint64_t build) {
    auto s = signed_of(target, build);
    write_file(store.payload_path(s.release), payload_of(target, build));
    write_bytes(dir / ReleaseStore::archive_name(target, build), proto::encode_body(s));
    return s;
  }
  // The same, and the build is the current dev release.
  proto::SignedRelease place_current(std::string_view target, std::uint64_t build) {
    auto s = place_build(target, build);
    write_bytes(dir / (std::string(target) + ".release"), proto::encode_body(s));
    return s;
  }
  proto::ChannelRelease stable_of(const proto::SignedRelease& s) {
    auto sig = mesh::sign_channel_release(key, s.release, proto::UpdateChannel::Stable);
    return proto::ChannelRelease{proto::UpdateChannel::Stable, s, {sig.begin(), sig.end()}};
  }
  // Writes the record alone: the payload has to be in place already, for instance through
  // place_build, or the store reads the record as absent.
  void place_stable(const proto::SignedRelease& s) {
    write_bytes(dir / (s.release.target + ".stable"), proto::encode_body(stable_of(s)));
  }
};

}  // namespace quorvel::updates::testing
