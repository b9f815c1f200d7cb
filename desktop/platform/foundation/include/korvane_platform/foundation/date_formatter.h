// Dates as text with a fixed pattern, in the user's locale and time zone.
//
// Pattern letters: d dd (day), M MM (month number), MMM MMMM (abbreviated and
// full month name), y yy yyyy (year), H HH (hour 0-23), h hh (hour 1-12),
// m mm (minute), s ss (second), a (AM/PM), E EEE EEEE (weekday name). Text in
// single quotes is literal ('' is one quote); other non-letters are literal.
// "d MMM H.mm" gives "3 Mar 9.05" in an English locale.
#pragma once

#include <chrono>
#include <string>

namespace korvane_platform::foundation {

class DateFormatter {
 public:
  // The user's locale (LC_ALL, LC_TIME, LANG) and time zone (TZ, else the
  // system's).
  DateFormatter();
  // A named locale ("C", "de_DE.UTF-8"); a name the system lacks falls back
  // to the C locale.
  explicit DateFormatter(std::string locale_name);

  void set_date_format(std::string pattern) { pattern_ = std::move(pattern); }
  const std::string& date_format() const { return pattern_; }

  std::string string_from_date(std::chrono::system_clock::time_point date) const;

 private:
  std::string locale_name_;
  std::string pattern_;
};

}  // namespace korvane_platform::foundation
