/*
 * Turns the daemon's argument list into settings or a request for help, and reports bad input as
 * an error result. The parser walks the list once, checks that each argument it reads is valid
 * Unicode before using it, and passes process ids to a strict decimal parser. The origins it
 * collects can then be turned into a set for lookup.
 */
#include "daemon/command_line.hpp"

#include "base/unicode.hpp"

namespace orvo::daemon {

namespace {

// Arguments are read as Unicode text; invalid bytes show as U+FFFD in the error.
Result<std::string_view> unicode_argument(std::string_view arg) {
  if (is_valid_utf8(arg)) return arg;
  std::string lossy;
  for (char32_t c : Utf8Scalars(arg)) append_utf8(lossy, c);
  return fail("argument is not valid Unicode: " + lossy);
}

}  // namespace

Result<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  // A separate pass, so that a bad character wins over a range error: "99999999999x" is an invalid
  // digit, not too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot wrap; "4294967296" fails on its last digit.
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<CommandLine> parse_daemon_args(std::span<const std::string_view> args) {
  DaemonArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto arg = ORVO_TRY(unicode_argument(args[i]));
    // Advances i, so the value is never read as an option itself: "--bind --help" sets bind to
    // "--help". The returned text is still unchecked.
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--bind") {
      auto value = next();
      if (!value) return fail("--bind requires an address");
      parsed.bind = std::string(ORVO_TRY(unicode_argument(*value)));
    } else if (arg == "--allow-non-loopback") {
      parsed.allow_non_loopback = true;
    } else if (arg == "--parent-pid") {
      auto value = next();
      if (!value) return fail("--parent-pid requires a process id");
      auto text = ORVO_TRY(unicode_argument(*value));
      parsed.parent_pid =
          ORVO_TRY(context(parse_process_id(text), "--parent-pid is not a valid process id"));
    } else if (arg == "--allow-origin") {
      auto value = next();
      if (!value) return fail("--allow-origin requires an origin");
      auto text = ORVO_TRY(unicode_argument(*value));
      if (is_blank(text)) return fail("--allow-origin requires an origin");
      parsed.allow_origins.emplace_back(text);
    } else if (arg == "--help" || arg == "-h") {
      // Drops the options parsed so far.
      return HelpRequested{};
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  return parsed;
}

std::set<std::string> build_origin_allowlist(const std::vector<std::string>& origins) {
  // Texts are kept as given, so spellings that differ in case stay separate entries.
  return {origins.begin(), origins.end()};
}

}  // namespace orvo::daemon
