#pragma once

// Small helpers for tests that check the exact bytes of files the daemon
// writes.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace orvo::test_support {

// The whole file; empty when it cannot be opened or read. libstdc++ throws
// from a failed read(2) whatever the stream's exception mask: a /proc file
// of a process that ends between the open and the read fails with ESRCH.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Writes `text` as the whole file, creating its folders.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Removes the white space outside strings: the compact twin of an indented
// JSON text.
inline std::string squeeze_json(std::string_view pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (in_string && c == '\\') {
      out += c;
      out += pretty[++i];
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string || !std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace orvo::test_support
