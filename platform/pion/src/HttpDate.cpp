#include "HttpDate.h"

namespace pion {
namespace http {
namespace {

void append_two_digits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string format_http_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  if (::gmtime_r(&when, &utc) == nullptr) return std::string();
  std::string out;
  out.reserve(29);
  out += kDays[utc.tm_wday];
  out += ", ";
  append_two_digits(out, utc.tm_mday);
  out += ' ';
  out += kMonths[utc.tm_mon];
  out += ' ';
  const int year = utc.tm_year + 1900;
  append_two_digits(out, year / 100);
  append_two_digits(out, year % 100);
  out += ' ';
  append_two_digits(out, utc.tm_hour);
  out += ':';
  append_two_digits(out, utc.tm_min);
  out += ':';
  append_two_digits(out, utc.tm_sec);
  out += " GMT";
  return out;
}

const std::string& current_http_date() {
  struct cached {
    std::time_t second = -1;
    std::string text;
  };
  thread_local cached date;
  const std::time_t now = std::time(nullptr);
  if (now != date.second) {
    date.text = format_http_date(now);
    date.second = now;
  }
  return date.text;
}

}  // namespace http
}  // namespace pion
