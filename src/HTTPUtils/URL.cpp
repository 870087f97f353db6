/*
 * Takes URLs apart and checks their outline by plain text search, without decoding or normalising
 * anything. Both functions look for the first scheme separator and need at least one character
 * before it.
 */
#include "keln/URL.h"

#include <boost/lexical_cast.hpp>
#include <cstring>
#include <string_view>

#include "TextView.h"
#include "keln/Vocabulary.h"

namespace keln {
namespace {

ImmutableString Intern(std::string_view text) { return ImmutableString::Create(text.data(), text.size()); }

}  // namespace

void DisassembleURL(const ImmutableString& url, ImmutableString& scheme, ImmutableString& host,
                    boost::optional<std::uint32_t>& port, boost::optional<ImmutableString>& path) {
  const std::string_view text = TextView(url);
  const std::size_t separator = text.find(TextView(kURI_SCHEME_SEPARATOR));
  if (separator == std::string_view::npos || separator == 0) return;
  scheme = Intern(text.substr(0, separator));

  const std::size_t start = separator + kURI_SCHEME_SEPARATOR.Length();
  const std::size_t colon = text.find(':', start);
  const std::size_t slash = text.find('/', start);
  const std::size_t hostEnd = slash == std::string_view::npos ? text.size() : slash;

  if (colon == std::string_view::npos || colon > hostEnd) {
    host = Intern(text.substr(start, hostEnd - start));
  } else {
    host = Intern(text.substr(start, colon - start));
    const std::string_view portText = text.substr(colon + 1, hostEnd - colon - 1);
    try {
      port = boost::lexical_cast<std::uint32_t>(portText.data(), portText.size());
    } catch (const boost::bad_lexical_cast&) {
      // Not a number: the port stays unset.
    }
  }
  // The path keeps its leading slash and whatever follows, query included.
  if (slash != std::string_view::npos) path = Intern(text.substr(slash));
}

bool IsValidURL(const ImmutableString& url, const ImmutableString& scheme) {
  const std::string_view text = TextView(url);
  const std::size_t separator = text.find(TextView(kURI_SCHEME_SEPARATOR));
  if (separator == std::string_view::npos || separator == 0) return false;
  if (separator + kURI_SCHEME_SEPARATOR.Length() >= text.size()) return false;
  // An empty scheme accepts whichever scheme the URL has.
  if (scheme.Length() == 0) return true;
  return scheme.Compare(text.data(), separator) == 0;
}

}  // namespace keln
