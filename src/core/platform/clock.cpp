/*
 * Converts between local wall-clock time, day-count values and ISO text. Conversions pass through
 * broken-down parts: encoding joins a calendar day number and a fraction of a day, decoding splits
 * them again, and formatting and parsing build on both. Zone offsets come from the C library's
 * rules for the moment in question, so they can differ between summer and winter. The tick source
 * is separate and does not follow changes to the wall clock.
 */
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace kavro {
namespace {

constexpr double kMsPerDay = 86400000.0;

// Days from 1899-12-30 to the civil date (proleptic Gregorian).
long long DaysFromEpoch(int y, int m, int d) {
  // A day past the end of its month counts on into the next one, so 31 April becomes 1 May.
  const auto civil = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                                 std::chrono::day{static_cast<unsigned>(d)}};
  const auto base = std::chrono::year_month_day{std::chrono::year{1899}, std::chrono::December, std::chrono::day{30}};
  return (std::chrono::sys_days{civil} - std::chrono::sys_days{base}).count();
}

std::tm ToTm(const TDateTimeParts& p) {
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  const double ms = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond;
  // The time of day is added forwards for negative days too: 1900-01-01 06:00 is 2.25, and
  // 1899-12-29 18:00 is -1 + 0.75 = -0.25.
  return static_cast<double>(DaysFromEpoch(p.Year, p.Month, p.Day)) + ms / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  // Work in whole milliseconds so 0.5 s never decodes as 499 ms.
  const long long totalMs = std::llround(value * kMsPerDay);
  long long days = totalMs / 86400000LL;
  long long msOfDay = totalMs % 86400000LL;
  // Integer division truncates towards zero. For -0.25 it leaves day 0 and -21600000 ms, which
  // this turns into day -1 and 64800000 ms, or 18:00 on 1899-12-29.
  if (msOfDay < 0) { msOfDay += 86400000LL; --days; }
  const auto base = std::chrono::sys_days{std::chrono::year_month_day{std::chrono::year{1899}, std::chrono::December,
                                                                      std::chrono::day{30}}};
  const std::chrono::year_month_day ymd{base + std::chrono::days{days}};
  TDateTimeParts p;
  p.Year = static_cast<int>(ymd.year());
  p.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.Hour = static_cast<int>(msOfDay / 3600000);
  p.Minute = static_cast<int>(msOfDay / 60000 % 60);
  p.Second = static_cast<int>(msOfDay / 1000 % 60);
  p.Millisecond = static_cast<int>(msOfDay % 1000);
  return p;
}

TDateTime NowLocal() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  TDateTimeParts p{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms)};
  return EncodeDateTime(p);
}

std::string FormatTimeOfDay(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.Hour, p.Minute, p.Second, p.Millisecond);
}

int LocalUtcOffsetMinutes(TDateTime localValue) {
  std::tm local = ToTm(DecodeDateTime(localValue));
  // mktime finds the absolute moment of the local fields, and localtime_r then reports the offset
  // in force at that moment, in seconds: 28800 becomes 480 minutes.
  const std::time_t t = mktime(&local);
  std::tm back{};
  localtime_r(&t, &back);
  return static_cast<int>(back.tm_gmtoff / 60);
}

std::string FormatIso8601(TDateTime localValue) {
  const TDateTimeParts p = DecodeDateTime(localValue);
  const int offset = LocalUtcOffsetMinutes(localValue);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                                 p.Second, p.Millisecond);
  if (offset == 0) return text + "Z";
  // The sign is written separately, since dividing a negative offset would put a minus in both
  // fields; -210 gives "-03:30".
  const int magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

bool ParseIso8601(const std::string& text, TDateTime& localValue) {
  TDateTimeParts p;
  int consumed = 0;
  // %n stores how many characters were read and does not count towards the six fields, so parsing
  // can go on from there.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &p.Year, &p.Month, &p.Day, &p.Hour, &p.Minute, &p.Second,
                  &consumed) != 6)
    return false;
  std::size_t pos = static_cast<std::size_t>(consumed);
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    // Scales the fraction to milliseconds: ".5" goes 5, 50, 500, while ".123456" keeps 123 and
    // skips the remaining digits.
    int digits = 0, ms = 0;
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++digits)
      if (digits < 3) ms = ms * 10 + (text[pos] - '0');
    while (digits > 0 && digits < 3) ms *= 10, ++digits;
    p.Millisecond = ms;
  }
  // Second 60 is let through for leap seconds; encoding carries it into the next minute.
  if (p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > 31 || p.Hour > 23 || p.Minute > 59 || p.Second > 60)
    return false;
  if (pos == text.size()) {  // no zone: already local
    localValue = EncodeDateTime(p);
    return true;
  }
  int offsetMinutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hh = 0, mm = 0;
    // One field is enough, so "+05" reads as 300 minutes.
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &hh, &mm) < 1) return false;
    offsetMinutes = (text[pos] == '-' ? -1 : 1) * (hh * 60 + mm);
    pos = text.size();
  } else {
    return false;
  }
  // To UTC, then to the local zone of that moment.
  const TDateTime utc = EncodeDateTime(p) - offsetMinutes / 1440.0;
  const TDateTimeParts u = DecodeDateTime(utc);
  std::tm tm = ToTm(u);
  // timegm reads the fields as UTC, where mktime would take them as local. time_t holds whole
  // seconds, so the milliseconds are carried over from u below.
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  localValue = EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec, u.Millisecond});
  return true;
}

std::int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kavro
