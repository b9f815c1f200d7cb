/*
 * Renders a date by walking the pattern once: quoted text and non-letters are copied, and a run of
 * one repeated letter goes to a helper that appends the matching date part. Names and AM/PM
 * markers come from a locale handle opened for the one call, so the process-wide locale is neither
 * used for them nor changed. Locale and time zone are looked up on each call, not when the
 * formatter is made.
 */
#include "korvane_platform/foundation/date_formatter.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <ctime>

namespace korvane_platform::foundation {
namespace {

// A locale for LC_TIME only, released with the formatter call.
class TimeLocale {
 public:
  explicit TimeLocale(const std::string& name) {
    // An empty name makes newlocale consult the environment, which is how the default constructor
    // gets the user's locale.
    handle_ = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (handle_ == static_cast<locale_t>(nullptr)) {
      handle_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    }
  }
  ~TimeLocale() {
    if (handle_ != static_cast<locale_t>(nullptr)) freelocale(handle_);
  }
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  std::string text(nl_item item) const { return nl_langinfo_l(item, handle_); }

 private:
  locale_t handle_;
};

// Zero-fills up to the width but never cuts: 5 at width 2 gives "05", 2026 at width 1 stays
// "2026".
std::string padded(long value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

void field(std::string& out, char letter, std::size_t count, const std::tm& t, const TimeLocale& locale) {
  switch (letter) {
    case 'd':
      out += padded(t.tm_mday, count);
      return;
    case 'M':
    case 'L':
      if (count <= 2) {
        out += padded(t.tm_mon + 1, count);
      } else {
        // Month items are numbered consecutively, so tm_mon (0 to 11) serves as an offset: 2 leads
        // to March.
        out += locale.text(static_cast<nl_item>((count == 3 ? ABMON_1 : MON_1) + t.tm_mon));
      }
      return;
    case 'y': {
      long year = t.tm_year + 1900L;
      // Only "yy" shortens the year: 2026 % 100 gives "26", while "y" and "yyyy" both give "2026".
      out += count == 2 ? padded(year % 100, 2) : padded(year, count);
      return;
    }
    case 'H':
      out += padded(t.tm_hour, count);
      return;
    case 'h':
      // Hours 0 and 12 both show as 12; 13 shows as 1.
      out += padded(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, count);
      return;
    case 'm':
      out += padded(t.tm_min, count);
      return;
    case 's':
      out += padded(t.tm_sec, count);
      return;
    case 'a': {
      std::string marker = locale.text(t.tm_hour < 12 ? AM_STR : PM_STR);
      // Some locales define no AM/PM marker, so English ones stand in.
      out += marker.empty() ? (t.tm_hour < 12 ? "AM" : "PM") : marker;
      return;
    }
    case 'E':
      // DAY_1 is Sunday, matching tm_wday 0.
      out += locale.text(static_cast<nl_item>((count <= 3 ? ABDAY_1 : DAY_1) + t.tm_wday));
      return;
    default:
      // Letters without a meaning here are kept as written, repeats included.
      out.append(count, letter);
  }
}

}  // namespace

DateFormatter::DateFormatter() : DateFormatter(std::string()) {}

DateFormatter::DateFormatter(std::string locale_name) : locale_name_(std::move(locale_name)) {}

std::string DateFormatter::string_from_date(std::chrono::system_clock::time_point date) const {
  TimeLocale locale(locale_name_);
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  // localtime_r need not read TZ itself; without this call a changed TZ could go unnoticed.
  tzset();
  std::tm t{};
  localtime_r(&seconds, &t);

  std::string out;
  const std::string& p = pattern_;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\'') {
      if (i + 1 < p.size() && p[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      // Quoted text runs to the next lone quote; '' inside is one quote.
      ++i;
      while (i < p.size()) {
        if (p[i] == '\'') {
          if (i + 1 < p.size() && p[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += p[i++];
      }
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t count = 1;
      while (i + count < p.size() && p[i + count] == c) ++count;
      field(out, c, count, t, locale);
      i += count;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace korvane_platform::foundation
