// A request's header lines handed to libcurl as one block of text and one block of links:
// the links must follow the lines wherever growing or moving the list puts them, and a
// line ends at a null as libcurl will read it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CurlHeaderList.h"

namespace {

std::vector<std::string> Lines(const winhttp::CurlHeaderList& inList) {
  std::vector<std::string> lines;
  for (const curl_slist* link = inList.Get(); link != nullptr; link = link->next)
    lines.emplace_back(link->data);
  return lines;
}

TEST(CurlHeaderList, LinksFollowTheLinesAsTheListGrowsAndMoves) {
  struct Case {
    const char* name;
    std::size_t reservedLines;
    std::size_t reservedBytes;
  };
  // Too little room, so that both blocks move while lines go in; and room for all.
  const Case cases[] = {{"unreserved", 0, 0}, {"short of room", 2, 10}, {"reserved", 200, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winhttp::CurlHeaderList list;
    EXPECT_EQ(list.Get(), nullptr);
    list.Reserve(c.reservedLines, c.reservedBytes);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
      const std::string name = "X-Header-" + std::to_string(i);
      const std::string value(static_cast<std::size_t>(i % 7) * 9, 'v');
      list.AppendField(name, value);
      expected.push_back(value.empty() ? name + ";" : name + ": " + value);
      if (i % 10 == 0) {
        list.Append("Accept:");
        expected.push_back("Accept:");
      }
    }
    EXPECT_EQ(Lines(list), expected);
    winhttp::CurlHeaderList moved(std::move(list));
    EXPECT_EQ(Lines(moved), expected);
    winhttp::CurlHeaderList assigned;
    assigned.Append("Expect:");
    assigned = std::move(moved);
    EXPECT_EQ(Lines(assigned), expected);
  }
}

TEST(CurlHeaderList, ALineEndsAtANull) {
  winhttp::CurlHeaderList list;
  list.AppendField(std::string_view("X-A\0b", 5), "value");
  list.Append(std::string_view("X-B: one\0two", 12));
  list.AppendField("X-C", std::string_view("v\0w", 3));
  list.Append("X-D: last");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"X-A", "X-B: one", "X-C: v", "X-D: last"}));
}

}  // namespace
