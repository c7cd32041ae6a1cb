/*
 * Sends one JSON request over a loopback connection and turns the raw answer into a JSON value.
 * send_local_http_request writes head and body, then gathers reads in one string, asking
 * local_http_response_complete after each whether to stop. parse_local_http_response then goes
 * over the same bytes from the start, checks the status and decodes the body. The two passes share
 * the header and chunk-size helpers but no state, so both find the end of the head themselves, and
 * the helpers work on views that are valid only while the received string is unchanged.
 */
#include "providers/common/local_http.hpp"

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/loopback_tcp.hpp"

namespace orvo::providers {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Spelled out rather than taken from the C library, so the locale plays no part and a negative
// char from a non-ASCII byte is just another non-space.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

Result<void> check_utf8(std::string_view text) {
  // The helper yields an offset only for bad input, so no offset means the text is valid.
  if (auto offset = utf8_error_offset(text)) return fail(fmt::format("invalid utf-8 sequence from index {}", *offset));
  return {};
}

// An unsigned number in `base`, with an optional leading "+", as the
// servers' numbers are read; the errors are the causes callers wrap.
Result<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    // Digits are looked up as hexadecimal for either base; the comparison with `base` then turns
    // "a" (10) away in a decimal number.
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return fail("invalid digit found in string");
    // Tests before multiplying, so `value` cannot wrap. With base 10 and max 65535, after "6553" a
    // 5 passes, as (65535 - 5) / 10 is 6553, but a 6 fails, as (65535 - 6) / 10 is 6552.
    if (value > (max - static_cast<std::uint64_t>(digit)) / base) return fail("number too large to fit in target type");
    value = value * base + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string_view first_line(std::string_view head) {
  // Without a line feed, find gives npos and substr takes the whole head, as for a head that is
  // only a status line.
  auto line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The status code of the head's first line, when its second word is one.
std::optional<std::uint16_t> status_of(std::string_view head) {
  auto line = first_line(head);
  std::size_t word = 0;
  while (!line.empty()) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    // In "HTTP/1.1 200 OK" the second word is "200". The first word is skipped unchecked, and a
    // second word that is no number up to 65535 gives no status.
    if (++word == 2) {
      auto status = parse_unsigned(line.substr(0, end), 10, std::numeric_limits<std::uint16_t>::max());
      if (!status) return std::nullopt;
      return static_cast<std::uint16_t>(*status);
    }
    line.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> parse_http_chunk_size(std::string_view line) {
  ORVO_TRY_VOID(check_utf8(line));
  // The extension goes before trimming, so blanks in front of the ";" go too: "1A ;x=y" is cut to
  // "1A " and read as 26. A line with nothing before the ";" is an error, not size 0.
  if (auto semicolon = line.find(';'); semicolon != std::string_view::npos) line = line.substr(0, semicolon);
  auto size = parse_unsigned(trim_ascii(line), 16, std::numeric_limits<std::uint64_t>::max());
  if (!size) return fail(std::move(size.error()).context("OpenCode returned an invalid HTTP chunk size"));
  return *size;
}

bool announces_chunked_coding(std::string_view head) {
  auto value = find_http_header_value(head, "transfer-encoding");
  if (!value) return false;
  std::string_view rest = *value;
  // Walks the comma-separated codings: "gzip, Chunked" is tried as "gzip", then as "Chunked" with
  // its blank trimmed. The last element has no comma, so substr takes all that is left.
  while (true) {
    const auto comma = rest.find(',');
    if (equals_ignore_ascii_case(trim_ascii(rest.substr(0, comma)), "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// The decoder's narrower test: some head line starting with exactly
// "transfer-encoding: chunked".
bool head_line_says_chunked(std::string_view head) {
  constexpr std::string_view wanted = "transfer-encoding: chunked";
  while (!head.empty()) {
    const auto end = head.find('\n');
    auto line = head.substr(0, end);
    // Compares only the start of the line, so the carriage return still at its end does not
    // matter. The size test comes first because a shorter line cannot hold the wanted text.
    if (line.size() >= wanted.size() && equals_ignore_ascii_case(line.substr(0, wanted.size()), wanted)) return true;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return false;
}

// Whether the chunks received so far end with the zero-size chunk.
Result<bool> chunks_complete(std::string_view body) {
  std::size_t pos = 0;
  while (true) {
    // `pos` never passes the end of the body, since a chunk is stepped over only once it is wholly
    // there, so this subtraction cannot wrap. False means "read more"; only malformed chunks are
    // errors.
    if (body.size() - pos < 2) return false;
    const auto line_end = body.find(kCrLf, pos);
    if (line_end == std::string_view::npos) return false;
    const auto size = ORVO_TRY(parse_http_chunk_size(body.substr(pos, line_end - pos)));
    // The size line alone ends the body; what follows it is not waited for. In
    // "5\r\nhello\r\n0\r\n" the first chunk moves `pos` to 10, where the "0" line gives true.
    if (size == 0) return true;
    const auto data = line_end + 2;
    const auto left = body.size() - data;
    // The data and its CR LF must both have arrived. A size can be as large as 64 bits allow, so
    // the 2 is taken from `left` rather than added to `size`, where it could wrap; testing `left <
    // 2` first protects the subtraction.
    if (left < 2 || size > left - 2) return false;
    if (body.substr(data + size, 2) != kCrLf) return fail("OpenCode returned an invalid chunked response");
    pos = data + size + 2;
  }
}

// Takes the same steps as chunks_complete, but no more bytes will come here, so whatever that
// function would wait for is an error. Anything after the zero-size chunk is ignored.
Result<std::string> decode_chunks(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    if (body.size() - pos <= 1) return fail("OpenCode returned an invalid chunked response");
    const auto line_end = body.find(kCrLf, pos);
    if (line_end == std::string_view::npos) return fail("OpenCode returned an invalid chunked response");
    const auto size = ORVO_TRY(parse_http_chunk_size(body.substr(pos, line_end - pos)));
    if (size == 0) return out;
    const auto data = line_end + 2;
    const auto left = body.size() - data;
    if (left < 2 || size > left - 2 || body.substr(data + size, 2) != kCrLf)
      return fail("OpenCode returned a truncated HTTP chunk");
    out.append(body.substr(data, size));
    pos = data + size + 2;
  }
}

bool is_blank_body(std::string_view body) {
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

std::optional<std::string> find_http_header_value(std::string_view head, std::string_view name) {
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find('\n');
    auto line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    // The first line is the status line, which is no header even if it holds a colon.
    if (std::exchange(first, false)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The colon must stand right where the name ends, so "Content-Length : 5" is not found. Equal
    // lengths also rule out names that merely start alike.
    if (colon == name.size() && equals_ignore_ascii_case(line.substr(0, colon), name))
      return std::string(trim_ascii(line.substr(colon + 1)));
  }
  return std::nullopt;
}

Result<bool> local_http_response_complete(std::string_view received) {
  // The blank line that ends a head is itself four bytes long.
  if (received.size() < 4) return false;
  const auto head_end = received.find(kHeadEnd);
  if (head_end == std::string_view::npos) return false;
  const auto head = received.substr(0, head_end);
  ORVO_TRY_VOID(check_utf8(head));
  const auto body = received.substr(head_end + kHeadEnd.size());
  // Chunked coding is looked at before Content-Length, so a length sent along with it is not even
  // parsed.
  if (announces_chunked_coding(head)) return chunks_complete(body);
  if (auto length_text = find_http_header_value(head, "content-length")) {
    auto length = parse_unsigned(*length_text, 10, std::numeric_limits<std::uint64_t>::max());
    if (!length) return fail(std::move(length.error()).context("OpenCode returned an invalid HTTP content length"));
    return body.size() >= *length;
  }
  // These statuses come without a body, so the head is the whole answer. For others with neither
  // chunks nor a length, only the server's close marks the end, and false keeps the caller
  // reading.
  const auto status = status_of(head);
  return status && (*status == 204 || *status == 205 || *status == 304);
}

Result<std::string> parse_local_http_response(std::string_view received) {
  const auto head_end = received.size() < 4 ? std::string_view::npos : received.find(kHeadEnd);
  if (head_end == std::string_view::npos) return fail("OpenCode returned an invalid HTTP response");
  const auto head = received.substr(0, head_end);
  ORVO_TRY_VOID(check_utf8(head));
  const auto status = status_of(head);
  if (!status) return fail("OpenCode returned an invalid HTTP status");
  const auto raw_body = received.substr(head_end + kHeadEnd.size());
  std::string body = head_line_says_chunked(head) ? ORVO_TRY(decode_chunks(raw_body)) : std::string(raw_body);
  // The status is judged after decoding, so the message shows the body without chunk framing. Only
  // the head was checked as UTF-8, hence the lossy conversion of the body.
  if (*status < 200 || *status > 299)
    return fail(fmt::format("OpenCode session request failed with HTTP {}: {}", *status, utf8_lossy(body)));
  return body;
}

// The values go in as they are, so they must not contain line breaks. `body_length` counts bytes
// and is written even when 0; the empty line at the end separates head from body.
std::string build_local_http_head(const LocalHttpRequest& request, std::size_t body_length) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", request.method, request.path, request.port);
  if (!request.authorization.empty()) fmt::format_to(std::back_inserter(head), "Authorization: {}\r\n", request.authorization);
  fmt::format_to(std::back_inserter(head),
                 "Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                 "Connection: close\r\n\r\n",
                 body_length);
  return head;
}

Result<json::Value> send_local_http_request(const LocalHttpRequest& request) {
  std::string body;
  body.reserve(128);
  // Without a JSON value the body stays empty and the head announces length 0. The text is built
  // before the head because the head needs its size.
  if (request.body) body = json::to_string(*request.body);

  auto stream = platform::LoopbackStream::connect(request.port);
  if (!stream)
    return fail(std::move(stream.error()).context(fmt::format("could not connect to OpenCode on local port {}", request.port)));
  // Set before the first write, so that sending is bounded as well as reading.
  ORVO_TRY_VOID(stream->set_time_limits(request.time_limit));
  ORVO_TRY_VOID(stream->write_all(build_local_http_head(request, body.size())));
  ORVO_TRY_VOID(stream->write_all(body));

  std::string received;
  // Answers run to megabytes (a session's history pages): read in large steps.
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = stream->read(buffer);
    if (!got) {
      // A socket shut down under the reader ends the stream like a close.
      if (got.error().os_code() == ESHUTDOWN) break;
      return fail(std::move(got.error())
                      .context(fmt::format("failed reading OpenCode response for {} {}", request.method, request.path)));
    }
    // The server closed. Whatever has arrived goes to the parser, which fails if the head is not
    // whole.
    if (*got == 0) break;
    received.append(buffer.data(), *got);
    // Stops as soon as the answer is whole, without waiting for the close. A malformed head or
    // chunk returns its error from here.
    if (ORVO_TRY(local_http_response_complete(received))) break;
  }

  const auto answer = ORVO_TRY(parse_local_http_response(received));
  // Handled before the parser, since an answer such as a 204 has no JSON text to parse.
  if (is_blank_body(answer)) return json::Value();
  auto value = json::parse(answer);
  if (!value)
    return fail(std::move(value.error())
                    .context(fmt::format("OpenCode returned invalid JSON for {} {}", request.method, request.path)));
  return std::move(*value);
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that `c >> 4` stays within 0 to 15 as an index; a negative char would not.
  // Encoding goes byte by byte: "/" (0x2F) becomes "%2F", and a two-byte UTF-8 character becomes
  // two escapes.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The first ":" separates the two parts for the receiver, so `user` must not contain one. For "a"
// and "b" the result is "Basic YTpi".
std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  return "Basic " + base64_encode(credentials);
}

}  // namespace orvo::providers
