#include "ResponseHead.h"

#include "RequestHeaders.h"
#include "Utf16.h"

namespace winhttp {

namespace {
// Room for a typical response head, so that it is not grown line by line.
constexpr std::size_t kTypicalHeadSize = 512;
}  // namespace

ResponseHead::ResponseHead(std::string inRaw, int inStatus, bool inHasLocation)
    : mRaw(std::move(inRaw)), mStatus(inStatus), mHasLocation(inHasLocation) {}

const std::u16string& ResponseHead::RawText() const {
  if (!mRawTextMade) {
    mRawText = FromWireBytes(mRaw);
    mRawTextMade = true;
  }
  return mRawText;
}

ResponseHeadPtr HeadReader::AddLine(std::string_view inLine) {
  if (!inLine.empty() && inLine.back() == '\n') inLine.remove_suffix(1);
  if (!inLine.empty() && inLine.back() == '\r') inLine.remove_suffix(1);
  if (inLine.empty()) {
    if (mRaw.empty()) return nullptr;  // stray blank line before any status line
    mRaw += "\r\n";
    auto head = std::make_shared<const ResponseHead>(std::move(mRaw), mStatus, mHasLocation);
    mRaw.clear();
    mStatus = 0;
    mHasLocation = false;
    return head;
  }
  if (mRaw.empty()) {
    mRaw.reserve(kTypicalHeadSize);
    mStatus = ParseStatusLine(inLine);
  } else {
    const std::size_t colon = inLine.find(':');
    if (colon != std::string_view::npos && EqualsIgnoringCase(inLine.substr(0, colon), "location")) {
      mHasLocation = true;
    }
  }
  mRaw.append(inLine.data(), inLine.size());
  mRaw += "\r\n";
  return nullptr;
}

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
