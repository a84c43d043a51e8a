// Utility: wire dates.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "Beacon/Internals/Util/Utility.h"

namespace beacon {
namespace {

using std::chrono::days;
using std::chrono::milliseconds;

// Fills exactly `width` chars from right to left, zero-padded, and writes no terminator. Example:
// 7 with width 2 gives "07"; digits beyond the width are dropped, so 123 with width 2 gives "23".
void putDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Reads `width` decimal digits; false on anything else.
bool readDigits(std::string_view text, std::size_t pos, int width, unsigned& value) {
  // Reads text[pos + width - 1] without a bounds check; dateFromISO8601 checks that the length is
  // 24 before any call.
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

double Utility::nowInMilliseconds() {
  // Seconds are scaled as a double, so fractions of a millisecond are kept.
  return platform::toUnixSeconds(platform::Clock::shared()->now()) * 1000.0;
}

std::string Utility::dateToISO8601(platform::TimePoint date) {
  // floor rather than truncation keeps instants before the epoch in the earlier day, so msInDay
  // stays within 0 to 86,399,999. Example: -1 ms falls on the previous day, with msInDay
  // 86,399,999, written 23:59:59.999.
  const auto instant = std::chrono::floor<milliseconds>(date);
  const auto day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day civil{day};
  const auto msInDay = static_cast<unsigned>((instant - day).count());
  const int year = static_cast<int>(civil.year());
  const auto month = static_cast<unsigned>(civil.month());
  const auto dayOfMonth = static_cast<unsigned>(civil.day());
  // Years that don't fit four unsigned digits go through fmt; such text need not parse back, since
  // dateFromISO8601 accepts four digits only.
  if (year < 0 || year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, dayOfMonth,
                       msInDay / 3'600'000, msInDay / 60'000 % 60, msInDay / 1000 % 60,
                       msInDay % 1000);
  }
  // yyyy-MM-ddTHH:mm:ss.SSSZ, written digit by digit: this runs for every log.
  char buf[24];
  // Example: msInDay 50,829,042 gives hour 50,829,042 / 3,600,000 = 14, minute 847,150 % 60 = 7,
  // second 50,829 % 60 = 9 and millis 42, written 14:07:09.042.
  putDigits(buf, static_cast<unsigned>(year), 4);
  buf[4] = '-';
  putDigits(buf + 5, month, 2);
  buf[7] = '-';
  putDigits(buf + 8, dayOfMonth, 2);
  buf[10] = 'T';
  putDigits(buf + 11, msInDay / 3'600'000, 2);
  buf[13] = ':';
  putDigits(buf + 14, msInDay / 60'000 % 60, 2);
  buf[16] = ':';
  putDigits(buf + 17, msInDay / 1000 % 60, 2);
  buf[19] = '.';
  putDigits(buf + 20, msInDay % 1000, 3);
  buf[23] = 'Z';
  // The buffer has no NUL, so the length of 24 is passed explicitly.
  return std::string(buf, sizeof buf);
}

std::optional<platform::TimePoint> Utility::dateFromISO8601(std::string_view text) {
  // Only the exact 24-char UTC form with milliseconds passes; offsets, other precisions or
  // lowercase letters give nullopt.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  unsigned year, month, day, hour, minute, second, millis;
  if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) ||
      !readDigits(text, 8, 2, day) || !readDigits(text, 11, 2, hour) ||
      !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second) ||
      !readDigits(text, 20, 3, millis)) {
    return std::nullopt;
  }
  // A calendar date that exists (month 1 to 12, a day the month has) and a time of day.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  // Rejects, for example, month 13, day 31 of a 30-day month, hour 24 or second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The hour is widened to 64 bits before it is multiplied; minute * 60,000 is at most 3,540,000
  // in unsigned arithmetic, so it fits.
  const std::int64_t ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::sys_days{date}.time_since_epoch())
          .count() +
      static_cast<std::int64_t>(hour) * 3'600'000 + minute * 60'000 + second * 1000 + millis;
  // Time points count nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The limit is about 9.22e12 ms either side of the epoch. A four-digit year such as 0001 or 9999
  // lies beyond it and gives nullopt.
  if (ms > kLimitMs || ms < -kLimitMs) return std::nullopt;
  return platform::TimePoint(std::chrono::duration_cast<platform::Duration>(milliseconds(ms)));
}

}  // namespace beacon
