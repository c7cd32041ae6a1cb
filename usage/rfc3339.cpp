/*
 * Turns a date-time text into a Unix time by reading it strictly from left to right. A shared
 * position moves past each accepted part, and the first part that does not fit ends the parse with
 * nothing. The date becomes a day count, the time and offset are applied in seconds, and the
 * whole-second result is derived from the millisecond one.
 */
#include "usage/rfc3339.hpp"

namespace orvo::usage {

namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // The subtraction is unsigned, so pos must not exceed the size. The callers keep to this because
  // pos moves only past characters already matched.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool take(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  // The month indexes the table and must be 1 to 12; the parser checks it before it checks the
  // day.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the very end and one formula covers the
  // month lengths. 1970-01-01 thus belongs to year 1969: era 4, year 369 of it, day 306, and 4 *
  // 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first: year -1 gives era -1 and
  // year 399 of it.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !take(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !take(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !take(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  // 60 is a leap second; it names the first instant of the next minute.
  if (!second || *second > 60) return std::nullopt;
  int millis = 0;
  if (take(text, pos, '.')) {
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are still consumed but not used: ".1239" gives 123.
      if (count < 3) millis = millis * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // A short fraction is scaled up: ".5" goes from 5 to 500.
    for (; count < 3; ++count) millis *= 10;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours || *offset_hours > 23 || !take(text, pos, ':')) return std::nullopt;
    const auto offset_mins = digits(text, pos, 2);
    if (!offset_mins || *offset_mins > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A positive offset is ahead of UTC and so is subtracted: 02:00 at +02:00 is 00:00 UTC.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  const auto millis = parse_rfc3339_millis(text);
  if (!millis) return std::nullopt;
  // Plain division would round a negative value toward zero. This rounds down: -1500 gives -(2499
  // / 1000), which is -2, and -1000 stays at -1.
  return *millis >= 0 ? *millis / 1000 : -((-*millis + 999) / 1000);
}

}  // namespace orvo::usage
