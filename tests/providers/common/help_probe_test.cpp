#include "providers/common/help_probe.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

using namespace std::chrono_literals;

TEST(HelpProbe, OptionIsAWordOfItsOwn) {
  struct Case {
    const char* help;
    bool listed;
  };
  for (const auto& c : {Case{"  --approve   Trust\n", true}, Case{"--approve", true}, Case{"x,--approve,y", true},
                        Case{"  --approve-all\n", false}, Case{"  --no-approve\n", false},
                        Case{"  x--approve\n", false}, Case{"  --approve2\n", false}, Case{"  --approv\n", false}})
    EXPECT_EQ(help_lists_option(c.help, "--approve"), c.listed) << c.help;
}

class HelpProbeRuns : public ::testing::Test {
 protected:
  HelpProbeRuns() { forget_program_help_for_testing(); }

  std::filesystem::path program(const std::string& body) {
    const auto path = dir_.path() / ("prog" + std::to_string(++count_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  test_support::TempDir dir_{"orvo-help"};
  int count_ = 0;
};

TEST_F(HelpProbeRuns, ReadsBothStreamsOnce) {
  const auto path = program(R"(echo "$@" >> "$0.log"; echo "  --mode"; echo "  --approve" >&2)");
  EXPECT_TRUE(program_lists_option(path, "--approve"));
  EXPECT_TRUE(program_lists_option(path, "--mode"));
  std::ifstream log(path.string() + ".log");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(all, "--help\n");
}

TEST_F(HelpProbeRuns, SlowOrMissingProgramListsNothing) {
  const auto slow = program("sleep 30; echo --approve");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(program_help_text(slow, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(program_lists_option(dir_.path() / "missing", "--approve"));
}

}  // namespace
}  // namespace orvo::providers
