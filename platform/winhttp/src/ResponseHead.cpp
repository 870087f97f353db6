/*
 * Gathers header lines into complete response heads. HeadReader appends each line to the raw text
 * and notes a few facts on the way; the blank line moves both into a shared, constant ResponseHead
 * and leaves the reader empty for the next head, so one reader can serve several in turn. The
 * UTF-16 form is made from the raw bytes only when it is asked for.
 */
#include "ResponseHead.h"

#include "RequestHeaders.h"
#include "Utf16.h"

namespace winhttp {

namespace {
// Room for a typical response head, so that it is not grown line by line.
constexpr std::size_t kTypicalHeadSize = 512;

std::string_view TrimmedOfBlanks(std::string_view inText) {
  while (!inText.empty() && (inText.front() == ' ' || inText.front() == '\t')) inText.remove_prefix(1);
  while (!inText.empty() && (inText.back() == ' ' || inText.back() == '\t')) inText.remove_suffix(1);
  return inText;
}

bool StartsWithIgnoringCase(std::string_view inText, std::string_view inPrefix) {
  return inText.size() >= inPrefix.size() && EqualsIgnoringCase(inText.substr(0, inPrefix.size()), inPrefix);
}

}  // namespace

ResponseHead::ResponseHead(std::string inRaw, const HeadFacts& inFacts)
    : mRaw(std::move(inRaw)), mFacts(inFacts) {}

const std::u16string& ResponseHead::RawText() const {
  // A const method that writes its cache, hence the need for the request's lock. The reference
  // stays valid as long as the head does.
  if (!mRawTextMade) {
    mRawText = FromWireBytes(mRaw);
    mRawTextMade = true;
  }
  return mRawText;
}

ResponseHeadPtr HeadReader::AddLine(std::string_view inLine) {
  const std::string_view received = inLine;
  if (!inLine.empty() && inLine.back() == '\n') inLine.remove_suffix(1);
  if (!inLine.empty() && inLine.back() == '\r') inLine.remove_suffix(1);
  if (inLine.empty()) {
    if (mRaw.empty()) return nullptr;  // stray blank line before any status line
    mRaw += "\r\n";
    auto head = std::make_shared<const ResponseHead>(std::move(mRaw), mFacts);
    // A moved-from string has no promised content, and an empty mRaw is what marks the next line
    // as a status line.
    mRaw.clear();
    mFacts = HeadFacts();
    return head;
  }
  if (mRaw.empty()) {
    mRaw.reserve(kTypicalHeadSize);
    mFacts.status = ParseStatusLine(inLine);
  } else {
    NoteHeader(inLine);
  }
  // A line that came with its CRLF, as nearly all do, goes in as it came.
  if (received.size() == inLine.size() + 2) {
    // "A: b" with CRLF is 6 bytes against 4 stripped, so it is copied whole. With a bare LF it is
    // 5, and the other branch writes a proper CRLF.
    mRaw.append(received.data(), received.size());
  } else {
    mRaw.append(inLine.data(), inLine.size());
    mRaw += "\r\n";
  }
  return nullptr;
}

void HeadReader::NoteHeader(std::string_view inLine) {
  const std::size_t colon = inLine.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimmedOfBlanks(inLine.substr(0, colon));
  const bool location = EqualsIgnoringCase(name, "location");
  if (!location && !EqualsIgnoringCase(name, "transfer-encoding")) return;
  const std::string_view value = TrimmedOfBlanks(inLine.substr(colon + 1));
  if (location) {
    mFacts.hasLocation = true;
    // The colon matters: "https:" does not match, nor does a relative location. If the header
    // repeats, the last one counts.
    mFacts.locationIsPlainHttp = StartsWithIgnoringCase(value, "http:");
  } else {
    // Codings apply in order; the body is chunked when chunked is the last one.
    const std::size_t comma = value.rfind(',');
    const std::string_view last =
        TrimmedOfBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
    // "gzip, chunked" gives true, "chunked, gzip" false.
    mFacts.chunked = EqualsIgnoringCase(last, "chunked");
  }
}

// In "HTTP/1.1 200 OK" the space is at 8, the digits at 9 to 11, and position 12 must be a space
// or the end. "HTTP/1.1 2000" therefore gives 0.
int ParseStatusLine(std::string_view inLine) {
  if (inLine.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = inLine.find(' ');
  if (space == std::string_view::npos || inLine.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (inLine[i] < '0' || inLine[i] > '9') return 0;
    status = status * 10 + (inLine[i] - '0');
  }
  if (inLine.size() > space + 4 && inLine[space + 4] != ' ') return 0;
  return status;
}

}  // namespace winhttp
