#include "usage/curl.hpp"

#include <charconv>

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "messages/usage_texts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "workspace/git_runner.hpp"

namespace orvo::usage {

namespace {

// curl ends a transfer after these; the loop's own limit only keeps a
// curl that hangs on its own from holding the request thread for ever.
constexpr std::string_view kMaxTimeSeconds = "15";
constexpr std::chrono::seconds kCollectLimit{120};

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The header's name for an error: up to its colon and printable only.
std::string header_name(std::string_view header) {
  std::string name;
  for (char c : header.substr(0, header.find(':'))) {
    if (is_control(c)) break;
    name.push_back(c);
  }
  return name;
}

std::string_view first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The second word of the status line: decimal digits, an optional "+".
std::optional<std::uint16_t> status_of(std::string_view line) {
  std::size_t pos = 0;
  auto next_word = [&]() -> std::string_view {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    return line.substr(start, pos - start);
  };
  (void)next_word();
  auto word = next_word();
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return status;
}

Error message_error(std::string_view key) { return Error(messages::message_text(key)); }

}  // namespace

Result<std::string> curl_config(std::span<const std::string> headers) {
  std::string config;
  for (const auto& header : headers) {
    for (char c : header) {
      if (is_control(c)) {
        return fail(Error("header " + header_name(header) + " holds a control character")
                        .context(messages::message_text("usage_error.configure_curl")));
      }
    }
    config += "header = \"";
    for (char c : header) {
      if (c == '\\' || c == '"') config.push_back('\\');
      config.push_back(c);
    }
    config += "\"\n";
  }
  return config;
}

Result<CurlResponse> read_curl_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  const auto status = text.empty() ? std::nullopt : status_of(first_line(text));
  if (!status) return fail(message_error("usage_error.curl_no_status"));
  CurlResponse response{.status = *status, .body = {}};
  if (auto end = text.find("\r\n\r\n"); end != std::string::npos) {
    response.body = text.substr(end + 4);
  } else if (end = text.find("\n\n"); end != std::string::npos) {
    response.body = text.substr(end + 2);
  }
  return response;
}

Result<CurlResponse> fetch_with_curl(std::string_view url, std::span<const std::string> headers,
                                     const std::filesystem::path& curl) {
  // Built whole first: a refused header starts no process at all.
  const std::string config = ORVO_TRY(curl_config(headers));

  // "-q" must come first: without it curl applies the user's ~/.curlrc
  // (an output file, a trace, another proxy) to requests that carry tokens.
  platform::ProcessCommand command(curl);
  command.args = {"-q", "-sS", "--max-time", std::string(kMaxTimeSeconds), "-D", "-", "-K", "-", std::string(url)};
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  auto child = ORVO_TRY(add_translated_probe_context(platform::spawn(command),
                                                     messages::message_text("usage_error.run_curl")));

  workspace::CollectOptions collect;
  collect.limit = kCollectLimit;
  // A curl that was started is always reaped, whatever went wrong first.
  auto finish = [&] { return workspace::collect_process(child, collect); };

  platform::UniqueFd input = child.take_stdin();
  if (!input) {
    (void)finish();
    return fail(message_error("usage_error.curl_stdin_unavailable"));
  }
  if (auto written = platform::write_all(input.get(), config); !written) {
    input.reset();
    (void)finish();
    return fail(std::move(written.error()).context(messages::message_text("usage_error.configure_curl")));
  }
  // curl reads its configuration up to the end of its input.
  input.reset();

  auto output = finish();
  if (!output) return fail(std::move(output.error()).context(messages::message_text("usage_error.curl_did_not_finish")));
  if (!output->success()) return fail(messages::curl_failed_message(output->stderr_bytes));
  return read_curl_output(output->stdout_bytes);
}

}  // namespace orvo::usage
