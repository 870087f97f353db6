// A response's status line and header lines exactly as received (each ending in CRLF,
// then one more CRLF), gathered from libcurl's header callback one line at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace winhttp {

class ResponseHead {
 public:
  ResponseHead(std::string inRaw, int inStatus, bool inHasLocation);

  int Status() const { return mStatus; }
  bool HasLocation() const { return mHasLocation; }
  const std::string& Raw() const { return mRaw; }
  // The block as the raw-headers query hands it out; made on first use, by the caller's
  // thread rather than the I/O thread. Not thread-safe: its request's lock guards it.
  const std::u16string& RawText() const;

 private:
  std::string mRaw;
  mutable std::u16string mRawText;
  mutable bool mRawTextMade = false;
  int mStatus;
  bool mHasLocation;
};

using ResponseHeadPtr = std::shared_ptr<const ResponseHead>;

class HeadReader {
 public:
  // Takes one line with its line ending; returns the finished head when the line was
  // the blank one that ends it.
  ResponseHeadPtr AddLine(std::string_view inLine);

 private:
  std::string mRaw;
  int mStatus = 0;
  bool mHasLocation = false;
};

// The code of a status line such as "HTTP/1.1 200 OK", or 0.
int ParseStatusLine(std::string_view inLine);

}  // namespace winhttp
