// The app-server's standard error: the lines that read as errors are
// reported, and the last one is kept for the exit report.

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/codex/driver.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::codex {

namespace {

// Codex colours its log lines even into a pipe; the rules read the text.
std::string without_colour_codes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || (line[i + 1] != '[' && line[i + 1] != ']')) {
      out.push_back(line[i++]);
      continue;
    }
    if (line[i + 1] == '[') {
      // Parameters and intermediates, then one final byte.
      std::size_t j = i + 2;
      while (j < line.size() && static_cast<unsigned char>(line[j]) >= 0x20 &&
             static_cast<unsigned char>(line[j]) <= 0x3f)
        ++j;
      i = j < line.size() ? j + 1 : j;
      continue;
    }
    // An operating-system command ends at BEL or ESC "\".
    std::size_t j = i + 2;
    while (j < line.size() && line[j] != '\x07' && !(line[j] == '\x1b' && j + 1 < line.size() && line[j + 1] == '\\'))
      ++j;
    if (j >= line.size()) i = j;
    else i = j + (line[j] == '\x07' ? 1 : 2);
  }
  return out;
}

}  // namespace

std::optional<std::string> codex_stderr_report(std::string_view raw) {
  const std::string line = without_colour_codes(raw);
  const std::string lower = to_ascii_lower(line);
  // Codex logs a command the user declined as a failed tool call; the
  // user's own choice is no error.
  if (lower.find("transport channel closed") != std::string::npos ||
      lower.find("missing authorization header") != std::string::npos ||
      lower.find("rejected by user") != std::string::npos)
    return std::nullopt;
  const bool reported = line.find(" ERROR ") != std::string::npos || lower.starts_with("error:") ||
                        line.find("\u26a0") != std::string::npos || lower.find("fatal") != std::string::npos ||
                        lower.find("warning") != std::string::npos ||
                        lower.find("no such file or directory") != std::string::npos ||
                        lower.find("mcp startup incomplete") != std::string::npos;
  if (!reported) return std::nullopt;
  const auto colon = line.find(": ");
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

void classify_codex_stderr(protocol::RuntimeEventSender events, std::shared_ptr<CodexStderrState> state,
                           platform::UniqueFd error_output, CodexCommandSender commands,
                           std::size_t max_line_bytes) {
  const auto report_line = [&](std::string report) {
    {
      std::lock_guard lock(state->mutex);
      state->last_error = report;
    }
    (void)events.send(protocol::runtime_event::Error{std::move(report)});
  };
  for_each_pipe_line(
      error_output.get(), max_line_bytes,
      [&](std::string_view line) {
        if (auto report = codex_stderr_report(line)) report_line(std::move(*report));
      },
      [&](const Error& failure) {
        // Other read failures end the thread silently.
        if (failure.code() != std::errc::message_size) return;
        report_line(codex_read_failed_message(failure));
        (void)commands.send(codex_command::Shutdown{});
      });
}

std::string codex_read_failed_message(const Error& failure) {
  return messages::message_text("errors.provider_transport_read",
                                {{"provider", "Codex"}, {"error", failure.diagnostic()}});
}

std::string codex_exit_message(std::uint32_t code) {
  return messages::message_text("errors.provider_exited",
                                {{"provider", "Codex app-server"}, {"status", platform::exit_status_text(code)}});
}

}  // namespace orvo::providers::codex
