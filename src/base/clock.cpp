/*
 * Converts between system clock times, Unix milliseconds and RFC 3339 texts in the machine's local
 * zone. For a text, Split breaks the time into seconds and nanoseconds, Local turns the seconds
 * into calendar fields and finds the zone's offset, and Format prints both. The offset is worked
 * out by running the local and UTC calendar fields through the same date arithmetic and
 * subtracting. No state is kept between calls.
 */
#include "base/clock.h"

#include <ctime>

#include "base/format.h"

namespace edge {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // a year. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t TmSeconds(const std::tm& tm) {
  return DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
}

// Whole seconds since the epoch (rounded down) and the nanoseconds past them.
void Split(SystemTime t, int64_t& secs, int64_t& nanos) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  // Division truncates toward zero, so -1 ns first gives 0 s and -1 ns; this turns it into -1 s
  // and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

// The local calendar time of secs and its offset from UTC in seconds.
std::tm Local(int64_t secs, int& offset) {
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &tt);
  gmtime_s(&utc, &tt);
#else
  localtime_r(&tt, &local);
  gmtime_r(&tt, &utc);
#endif
  // Both field sets are read as if they were UTC, so their difference is the offset in force at
  // that moment: 28800 for +08:00.
  offset = static_cast<int>(TmSeconds(local) - TmSeconds(utc));
  return local;
}

std::string Format(SystemTime t, bool nano) {
  int64_t secs, nanos;
  Split(t, secs, nanos);
  int offset = 0;
  const std::tm tm = Local(secs, offset);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The test for zero also guards the trimming: with some nonzero digit present, the loop stops
  // before it reaches the dot. 120000000 becomes ".12".
  if (nano && nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder work on a positive number:
    // -12600 prints as "-03:30".
    const int a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

int64_t UnixMillis(SystemTime t) {
  // floor rounds down before the epoch as well: -1 ns is millisecond -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime FromUnixMillis(int64_t ms) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

std::string RFC3339(SystemTime t) { return Format(t, false); }

std::string RFC3339Nano(SystemTime t) { return Format(t, true); }

}  // namespace edge
