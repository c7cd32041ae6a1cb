// A stand-in for Claude Code in its stream-JSON mode that answers a prompt
// with a stream of text deltas at a chosen rate, each written with its own
// write() the moment it is due, and each carrying the CLOCK_MONOTONIC time
// of that write so that a reader on the same machine can tell how long the
// line took to reach it.
//
// A user message whose text holds "stream lines=N rate=R" gets N deltas,
// R a second (0: as fast as the pipe takes them), then a result line. Each
// delta's text starts with "#<number>.<nanoseconds>;" (numbers from 1).
// Anything else on standard input is ignored; the end of it ends the
// program.

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(std::uint64_t at) {
  timespec ts{static_cast<time_t>(at / 1'000'000'000u), static_cast<long>(at % 1'000'000'000u)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string g_session = "00000000-0000-4000-8000-000000000000";

void write_line(const std::string& line) { write_all(line + "\n"); }

// The deltas of one turn, the way Claude Code frames them.
void stream(std::uint64_t lines, std::uint64_t rate) {
  write_line(R"({"type":"system","subtype":"init","session_id":")" + g_session + R"(","slash_commands":[]})");
  write_line(R"({"type":"stream_event","event":{"type":"message_start"},"session_id":")" + g_session + R"("})");
  const std::string tail = R"(the quick brown fox jumps over the lazy dog"}},"session_id":")" + g_session +
                           R"(","parent_tool_use_id":null,"uuid":"5b0c7e1a-9d2f-4c3b-8e6a-1f2d3c4b5a69"})"
                           "\n";
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
                           R"("delta":{"type":"text_delta","text":"#)";
  std::string line;
  line.reserve(head.size() + tail.size() + 48);
  const std::uint64_t start = now_ns();
  for (std::uint64_t i = 1; i <= lines; ++i) {
    if (rate != 0) sleep_until_ns(start + (i - 1) * 1'000'000'000u / rate);
    char stamp[48];
    const int n = std::snprintf(stamp, sizeof stamp, "%" PRIu64 ".%" PRIu64 ";", i, now_ns());
    line.assign(head).append(stamp, static_cast<std::size_t>(n)).append(tail);
    write_all(line);
  }
  write_line(R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":")" + g_session +
             R"(","usage":{"input_tokens":1,"output_tokens":1}})");
}

}  // namespace

int main(int argc, char** argv) {
  // Paced lines leave on time, not up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--session-id") == 0 || std::strcmp(argv[i], "--resume") == 0) g_session = argv[i + 1];
  }
  std::string pending;
  char buffer[65536];
  while (true) {
    auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find(R"("type":"user")") == std::string::npos) continue;
      const auto at = line.find("stream lines=");
      if (at == std::string::npos) continue;
      unsigned long long lines = 0, rate = 0;
      if (std::sscanf(line.c_str() + at, "stream lines=%llu rate=%llu", &lines, &rate) != 2) continue;
      stream(lines, rate);
    }
  }
}
