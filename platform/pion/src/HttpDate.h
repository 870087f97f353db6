// The Date header's value: the current time as an IMF-fixdate.
#pragma once

#include <ctime>
#include <string>

namespace pion {
namespace http {

constexpr const char* HEADER_DATE = "Date";

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string format_http_date(std::time_t when);

// The text for the current second. Each thread formats it once when the second changes
// and otherwise reads its own copy, so the hot path takes no lock and formats nothing.
const std::string& current_http_date();

}  // namespace http
}  // namespace pion
