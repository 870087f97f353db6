#include "server/AcceptEncoding.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "HTTPToken.h"

namespace keln {
namespace http {
namespace server {

namespace {

constexpr int kFullWeight = 1000;
constexpr int kUnreadable = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes the text up to the next separator (or the end) off the front of the rest.
std::string_view TakeUntil(std::string_view& rest, char separator) {
  const std::size_t at = rest.find(separator);
  const std::string_view taken = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return taken;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

// "0" to "1" with at most three decimals, in thousandths; -1 when it is no weight.
int ParseWeight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  const int whole = text[0] - '0';
  if (text.size() == 1) return whole * kFullWeight;
  if (text[1] != '.' || text.size() > 5) return -1;
  int fraction = 0;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return -1;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && fraction != 0) return -1;
  return whole * kFullWeight + fraction;
}

// The weight that the parameters after a coding give it: full without any, none when
// they are anything but one weight.
int WeightOf(std::string_view parameters) {
  int weight = kFullWeight;
  bool weighted = false;
  while (!parameters.empty()) {
    const std::string_view parameter = Trimmed(TakeUntil(parameters, ';'));
    if (parameter.empty()) continue;
    if (weighted || parameter.size() < 2 || AsciiLower(parameter[0]) != 'q' || parameter[1] != '=')
      return kUnreadable;
    weighted = true;
    weight = ParseWeight(parameter.substr(2));
    if (weight < 0) return kUnreadable;
  }
  return weight;
}

void KeepLower(int& kept, int weight) { kept = kept < 0 ? weight : std::min(kept, weight); }

}  // namespace

void GzipAcceptance::AddField(std::string_view value) {
  mSawField = true;
  while (!value.empty()) {
    std::string_view parameters = TakeUntil(value, ',');
    const std::string_view coding = Trimmed(TakeUntil(parameters, ';'));
    // Empty list elements are allowed; a name that is no token names no coding.
    if (!IsToken(coding)) continue;
    int* kept = nullptr;
    if (EqualsIgnoringCase(coding, "gzip")) {
      kept = &mGzip;
    } else if (EqualsIgnoringCase(coding, "x-gzip")) {
      kept = &mXGzip;
    } else if (coding == "*") {
      kept = &mAny;
    } else {
      continue;
    }
    KeepLower(*kept, WeightOf(parameters));
  }
}

bool GzipAcceptance::Accepted() const {
  if (!mSawField) return true;
  if (mGzip >= 0) return mGzip > 0;
  if (mXGzip >= 0) return mXGzip > 0;
  return mAny > 0;
}

bool AcceptsGzip(const pion::http::request& request) {
  static const std::string name = "Accept-Encoding";
  GzipAcceptance acceptance;
  const auto fields = request.get_headers().equal_range(name);
  for (auto field = fields.first; field != fields.second; ++field) acceptance.AddField(field->second);
  return acceptance.Accepted();
}

bool VaryCoversAcceptEncoding(std::string_view value) {
  while (!value.empty()) {
    const std::string_view element = Trimmed(TakeUntil(value, ','));
    if (element == "*" || EqualsIgnoringCase(element, "accept-encoding")) return true;
  }
  return false;
}

bool IsEmptyList(std::string_view value) {
  while (!value.empty()) {
    if (!Trimmed(TakeUntil(value, ',')).empty()) return false;
  }
  return true;
}

}  // namespace server
}  // namespace http
}  // namespace keln
