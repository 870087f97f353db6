// A response head gathered line by line: lines that arrive with CRLF are kept as they came,
// the others get one, so that the block reads the same whatever the line endings were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResponseHead.h"

namespace {

winhttp::ResponseHeadPtr Gather(const std::vector<std::string>& inLines) {
  winhttp::HeadReader reader;
  winhttp::ResponseHeadPtr head;
  for (const std::string& line : inLines) {
    EXPECT_FALSE(head) << "lines after the blank one";
    head = reader.AddLine(line);
  }
  return head;
}

TEST(HeadReader, TheBlockIsTheSameWhateverTheLineEndings) {
  const std::string expected =
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nTransfer-Encoding: gzip, chunked\r\n"
      "X-Empty:\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf",
       {"HTTP/1.1 302 Found\r\n", "Location: http://elsewhere/\r\n", "Transfer-Encoding: gzip, chunked\r\n",
        "X-Empty:\r\n", "\r\n"}},
      {"lf",
       {"HTTP/1.1 302 Found\n", "Location: http://elsewhere/\n", "Transfer-Encoding: gzip, chunked\n",
        "X-Empty:\n", "\n"}},
      {"mixed and unended",
       {"HTTP/1.1 302 Found", "Location: http://elsewhere/\n", "Transfer-Encoding: gzip, chunked\r\n",
        "X-Empty:", "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const winhttp::ResponseHeadPtr head = Gather(c.lines);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Raw(), expected);
    EXPECT_EQ(head->Status(), 302);
    EXPECT_TRUE(head->HasLocation());
    EXPECT_TRUE(head->LocationIsPlainHttp());
    EXPECT_TRUE(head->Chunked());
  }
}

}  // namespace
