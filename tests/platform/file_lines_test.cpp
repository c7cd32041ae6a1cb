#include "platform/file_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A line as its length and first byte, so that a failure does not print
// megabytes.
std::vector<std::string> brief(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    out.push_back(line.size() > 64 ? std::to_string(line.size()) + " bytes from " + line.substr(0, 1) : line);
  }
  return out;
}

// Every line of the file, or the failure's text.
std::vector<std::string> lines_of(FileLines& lines) {
  std::vector<std::string> out;
  while (true) {
    auto line = lines.next();
    if (!line) return {"error: " + line.error().diagnostic()};
    if (!*line) return out;
    out.emplace_back(**line);
  }
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FileLines, SplitsAtLineFeedsAndPassesOverLinesOverTheCap) {
  TempDir dir;
  // Lines that cross the reader's chunks, and lines around a cap of 200 KiB
  // that the buffer holds whole or only in part.
  const std::string across(150'000, 'a');
  const std::string at_cap(200 << 10, 'c');
  const std::string over_cap(at_cap + "x");
  const std::string far_over(700'000, 'f');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line without a line feed", "one", {"one"}},
      {"carriage returns and empty lines are kept", "a\r\n\nb\n", {"a\r", "", "b"}},
      {"a line across chunks", "x\n" + across + "\ny", {"x", across, "y"}},
      {"a line at the cap is kept", at_cap + "\nz\n", {at_cap, "z"}},
      {"a line one byte over is passed over", "a\n" + over_cap + "\nz\n", {"a", "z"}},
      {"a far longer line is passed over", far_over + "\nz", {"z"}},
      {"a last line over the cap is passed over", "a\n" + far_over, {"a"}},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "log.jsonl";
    write_file(path, c.text);
    auto lines = FileLines::open(path, at_cap.size());
    ASSERT_TRUE(lines) << c.name;
    EXPECT_EQ(brief(lines_of(*lines)), brief(c.lines)) << c.name;
    EXPECT_EQ(lines->size(), c.text.size()) << c.name;
  }
}

TEST(FileLines, ReadsToTheSizeItHadWhenOpened) {
  TempDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_file(path, "first\nsecond\n");
  auto lines = FileLines::open(path);
  ASSERT_TRUE(lines);
  std::ofstream(path, std::ios::app) << "third\n";
  EXPECT_EQ(lines_of(*lines), (std::vector<std::string>{"first", "second"}));
}

// What someone else may have planted as a log: refused at once, or without
// a line, never read without end.
TEST(FileLines, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  // /proc/self/pagemap: regular to fstat and sized 0, made by the kernel.
  for (const fs::path& path : {fifo, zero, dir.path(), dir.path() / "missing", fs::path("/proc/self/pagemap")}) {
    EXPECT_FALSE(FileLines::open(path)) << path;
  }
}

// The holes of a sparse file are zero bytes without a line feed: a line
// that a hole makes longer than the cap is passed over without reading the
// hole, one that stays within it holds the zeros.
TEST(FileLines, HolesOfASparseFile) {
  TempDir dir;
  const fs::path sparse = dir.path() / "sparse.jsonl";
  {
    std::ofstream out(sparse, std::ios::binary);
    out << "a\nb";
    out.seekp(std::streamoff{8} << 20);
    out << "c\nz\n";
  }
  const std::string long_line = "b" + std::string((std::size_t{8} << 20) - 3, '\0') + "c";
  struct Case {
    std::size_t cap;
    std::vector<std::string> lines;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {std::size_t{16} << 20, {"a", long_line, "z"}, 0},
      {long_line.size(), {"a", long_line, "z"}, 0},
      {long_line.size() - 1, {"a", "z"}, 1},
      {1 << 20, {"a", "z"}, 1},
  };
  for (const auto& c : cases) {
    auto lines = FileLines::open(sparse, c.cap);
    ASSERT_TRUE(lines);
    EXPECT_EQ(brief(lines_of(*lines)), brief(c.lines)) << c.cap;
    EXPECT_EQ(lines->skipped_lines(), c.skipped) << c.cap;
  }

  // 4 GiB of nothing but a hole and a last line: passed at once.
  const fs::path huge = dir.path() / "huge.jsonl";
  {
    std::ofstream out(huge, std::ios::binary);
    out.seekp(std::streamoff{4} << 30);
    out << "\nlast";
  }
  auto lines = FileLines::open(huge, 1 << 20);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines_of(*lines), std::vector<std::string>{"last"});
  EXPECT_EQ(lines->skipped_lines(), 1u);
}

}  // namespace
}  // namespace orvo::platform
