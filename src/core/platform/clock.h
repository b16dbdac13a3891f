#pragma once
// Wall-clock and tick sources. Local date-times are day counts since 1899-12-30 with the
// time of day as fraction, the form the stored files and the window use.
#include <cstdint>
#include <string>

namespace kavro {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TDateTime NowLocal();
TDateTime EncodeDateTime(const TDateTimeParts& parts);
TDateTimeParts DecodeDateTime(TDateTime value);
// "hh:nn:ss.zzz", every field zero-padded.
std::string FormatTimeOfDay(TDateTime value);
// Offset of local time from UTC in minutes at the given local moment.
int LocalUtcOffsetMinutes(TDateTime localValue);

// ISO 8601 with milliseconds and the local offset ("Z" when the offset is zero),
// for example 2026-08-06T20:41:05.123+08:00.
std::string FormatIso8601(TDateTime localValue);
// Accepts an offset or "Z" (or none: local time) and converts to local time.
bool ParseIso8601(const std::string& text, TDateTime& localValue);

// Milliseconds from a steady clock; only differences mean anything.
std::int64_t TickMs();

}  // namespace kavro
