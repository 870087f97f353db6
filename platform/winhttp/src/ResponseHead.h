// A response's status line and header lines exactly as received (each ending in CRLF,
// then one more CRLF), gathered from libcurl's header callback one line at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace winhttp {

// What the layer itself needs to know of a head, noted while its lines arrive.
struct HeadFacts {
  int status = 0;
  bool hasLocation = false;
  bool locationIsPlainHttp = false;  // the Location names an http:// URL
  bool chunked = false;              // the last transfer coding is chunked
};

class ResponseHead {
 public:
  ResponseHead(std::string inRaw, const HeadFacts& inFacts);

  int Status() const { return mFacts.status; }
  bool HasLocation() const { return mFacts.hasLocation; }
  bool LocationIsPlainHttp() const { return mFacts.locationIsPlainHttp; }
  bool Chunked() const { return mFacts.chunked; }
  const std::string& Raw() const { return mRaw; }
  // The block as the raw-headers query hands it out; made on first use, by the caller's
  // thread rather than the I/O thread. Not thread-safe: its request's lock guards it.
  const std::u16string& RawText() const;

 private:
  std::string mRaw;
  mutable std::u16string mRawText;
  mutable bool mRawTextMade = false;
  HeadFacts mFacts;
};

using ResponseHeadPtr = std::shared_ptr<const ResponseHead>;

class HeadReader {
 public:
  // Takes one line with its line ending; returns the finished head when the line was
  // the blank one that ends it.
  ResponseHeadPtr AddLine(std::string_view inLine);

 private:
  void NoteHeader(std::string_view inLine);

  std::string mRaw;
  HeadFacts mFacts;
};

// The code of a status line such as "HTTP/1.1 200 OK", or 0.
int ParseStatusLine(std::string_view inLine);

}  // namespace winhttp
