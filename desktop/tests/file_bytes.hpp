#pragma once
// A test's files read and written whole, byte for byte.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace quorvel::desktop::testing {

inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file of a folder, by name, with its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out[entry.path().filename().string()] = bytes_of(entry.path());
  return out;
}

}  // namespace quorvel::desktop::testing
