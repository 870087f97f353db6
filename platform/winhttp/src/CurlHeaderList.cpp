/*
 * Builds a curl_slist chain over two vectors: mText holds the bytes of the lines, mLinks the nodes
 * that point into it. Both appends note where the blocks are, write the text through Extend and
 * finish in EndLine, which hooks on the new node or, if a block moved, has Relink rebuild the
 * pointers.
 */
#include "CurlHeaderList.h"

#include <cstring>

namespace winhttp {
namespace {

char* Put(char* outAt, std::string_view inText) {
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (!inText.empty()) std::memcpy(outAt, inText.data(), inText.size());
  return outAt + inText.size();
}

}  // namespace

void CurlHeaderList::Reserve(std::size_t inLines, std::size_t inBytes) {
  const Blocks before = Where();
  mLinks.reserve(mLinks.size() + inLines);
  // One byte more per line, for the null that EndLine adds.
  mText.reserve(mText.size() + inBytes + inLines);
  if (Where().text != before.text || Where().links != before.links) Relink();
}

void CurlHeaderList::Append(std::string_view inLine) {
  const Blocks before = Where();
  const std::size_t start = mText.size();
  Put(Extend(inLine.size()), inLine);
  EndLine(start, before);
}

void CurlHeaderList::AppendField(std::string_view inName, std::string_view inValue) {
  const Blocks before = Where();
  const std::size_t start = mText.size();
  const std::string_view separator = inValue.empty() ? ";" : ": ";
  char* line = Extend(inName.size() + separator.size() + inValue.size());
  Put(Put(Put(line, inName), separator), inValue);
  EndLine(start, before);
}

char* CurlHeaderList::Extend(std::size_t inBytes) {
  mText.resize(mText.size() + inBytes);
  return mText.data() + mText.size() - inBytes;
}

void CurlHeaderList::EndLine(std::size_t inStart, Blocks inBefore) {
  // libcurl reads each line up to its null: one inside the line ends it there.
  if (const void* null = std::memchr(mText.data() + inStart, '\0', mText.size() - inStart)) {
    mText.resize(static_cast<std::size_t>(static_cast<const char*>(null) - mText.data()));
  }
  mText.push_back('\0');
  mLinks.push_back(curl_slist{mText.data() + inStart, nullptr});
  // Compared after both push_backs, as either can move its block and leave stored pointers
  // dangling.
  if (Where().text != inBefore.text || Where().links != inBefore.links) {
    Relink();
  } else if (mLinks.size() > 1) {
    mLinks[mLinks.size() - 2].next = &mLinks.back();
  }
}

void CurlHeaderList::Relink() {
  char* line = mText.data();
  for (std::size_t i = 0; i < mLinks.size(); ++i) {
    mLinks[i].data = line;
    mLinks[i].next = i + 1 < mLinks.size() ? &mLinks[i + 1] : nullptr;
    // The next line is found by length, so each line must hold exactly one null, at its end.
    line += std::strlen(line) + 1;
  }
}

}  // namespace winhttp
