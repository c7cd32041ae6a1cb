#include "providers/common/json_lines.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "platform/process.hpp"

namespace orvo::providers {
namespace {

using platform::ProcessCommand;
using platform::Stdio;

struct ReadOutcome {
  std::vector<std::string> values;  // compact text of each value received
  std::size_t peak = 0;
};

platform::Process start_script(const std::string& script, bool pipe_in = false) {
  ProcessCommand command("/bin/sh");
  command.args = {"-c", script};
  command.stdout_mode = Stdio::pipe;
  if (pipe_in) command.stdin_mode = Stdio::pipe;
  auto process = platform::spawn(command);
  EXPECT_TRUE(process);
  return std::move(*process);
}

enum class Form { bounded, draining };

// Runs the reader over a real child's output and collects what arrives.
ReadOutcome read_child(const std::string& script, Form form) {
  auto child = start_script(script);
  auto [sender, receiver] = channel<json::Value>();
  ReadOutcome outcome;
  std::thread reader([&, fd = child.take_stdout(), sender = std::move(sender)]() mutable {
    if (form == Form::bounded) read_json_lines_measured(std::move(fd), std::move(sender), outcome.peak);
    else read_json_lines_draining(std::move(fd), std::move(sender));
  });
  while (auto value = receiver.recv()) outcome.values.push_back(json::to_string(*value));
  reader.join();
  (void)child.wait();
  return outcome;
}

// `bytes` characters "a" inside quotes, so the line is a JSON string.
std::string quoted_run(std::size_t bytes) {
  return "printf '\"'; head -c " + std::to_string(bytes - 2) + " /dev/zero | tr '\\0' a; printf '\"'";
}

TEST(JsonLines, LinesFromAChild) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> bounded;
    std::vector<std::string> draining;
  };
  const std::vector<std::string> over_limit_read = {"\"" + std::string(max_json_line_bytes - 1, 'a') + "\"", "[2]"};
  const std::vector<Case> cases = {
      {"blank, CR LF, not JSON, no final LF", "printf '\\n[1]\\r\\nnot json\\n[2]'", {"[1]", "[2]"}, {"[1]", "[2]"}},
      {"white space around a value", "printf '  {\"a\": 1}  \\n[1] x\\n'", {"{\"a\":1}"}, {"{\"a\":1}"}},
      {"invalid UTF-8 ends reading", "printf '[1]\\n\"\\377\"\\n[2]\\n'", {"[1]"}, {"[1]"}},
      {"one byte past the bound", quoted_run(max_json_line_bytes + 1) + "; printf '\\n[2]\\n'", {"[2]"},
       over_limit_read},
      {"exactly the bound, CR not counted", quoted_run(max_json_line_bytes) + "; printf '\\r\\n[2]\\n'",
       {"\"" + std::string(max_json_line_bytes - 2, 'a') + "\"", "[2]"},
       {"\"" + std::string(max_json_line_bytes - 2, 'a') + "\"", "[2]"}},
      {"invalid UTF-8 in a skipped long line still ends reading",
       quoted_run(max_json_line_bytes + 1) + "; printf '\\377\\n[2]\\n'", {}, {}},
      {"a character cut by the read buffer", "printf '[\"'; head -c 8190 /dev/zero | tr '\\0' a; printf '\\303\\251\"]\\n'",
       {"[\"" + std::string(8190, 'a') + "\u00e9\"]"}, {"[\"" + std::string(8190, 'a') + "\u00e9\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_child(c.script, Form::bounded).values, c.bounded);
    EXPECT_EQ(read_child(c.script, Form::draining).values, c.draining);
  }
}

TEST(JsonLines, EndlessLineHoldsAtMostTheBound) {
  auto outcome = read_child("head -c 67108864 /dev/zero | tr '\\0' a; printf '\\n[1]\\n'", Form::bounded);
  EXPECT_EQ(outcome.values, std::vector<std::string>{"[1]"});
  EXPECT_LE(outcome.peak, max_json_line_bytes + json_line_read_buffer_bytes);
  EXPECT_GT(outcome.peak, 0u);
}

TEST(JsonLines, DroppedReceiver) {
  {
    // The bounded reader gives up, so a child that never stops writing is
    // no reason to keep reading.
    auto child = start_script("yes '[1]'");
    auto [sender, receiver] = channel<json::Value>();
    { auto gone = std::move(receiver); }
    read_json_lines(child.take_stdout(), std::move(sender));
    (void)child.kill_group();
  }
  {
    // The draining reader consumes everything, so the child can finish.
    auto child = start_script("yes '[1]' | head -c 1000000; echo done >&2");
    auto [sender, receiver] = channel<json::Value>();
    { auto gone = std::move(receiver); }
    read_json_lines_draining(child.take_stdout(), std::move(sender));
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
}

TEST(JsonLines, WriteLine) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    auto child = start_script("cat", true);
    auto in = child.take_stdin();
    json::Value value = json::Array{};
    value.push_back(1);
    value.push_back(2);
    ASSERT_TRUE(write_json_line(in.get(), value));
    in.reset();
    auto out = child.take_stdout();
    std::string text(16, '\0');
    std::string got;
    ssize_t n;
    while ((n = ::read(out.get(), text.data(), text.size())) > 0) got.append(text.data(), n);
    EXPECT_EQ(got, "[1,2]\n");
    (void)child.wait();
  }
  {
    auto child = start_script("exit 0", true);
    auto in = child.take_stdin();
    ASSERT_TRUE(child.wait());
    auto written = write_json_line(in.get(), json::Value("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
  }
}

}  // namespace
}  // namespace orvo::providers
