// The request table orders GUIDs with its own inline comparison, which must agree with
// Guid's order: shut-down cancels the table's requests in that order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win/WinHTTP.h"

namespace keln::win {
namespace {

Guid FromBytes(std::initializer_list<std::uint8_t> bytes) {
  std::uint8_t raw[16] = {};
  std::size_t i = 0;
  for (std::uint8_t b : bytes) raw[i++] = b;
  return Guid(raw);
}

std::string Text(const Guid& id) { return morva::ToNarrowString(id.AsUTF8String()); }

void ExpectSameOrder(const Guid& left, const Guid& right) {
  SCOPED_TRACE(Text(left) + " vs " + Text(right));
  EXPECT_EQ(GuidOrder()(left, right), left < right);
  EXPECT_EQ(GuidOrder()(right, left), right < left);
}

TEST(RequestTableOrder, AgreesWithTheGuidsOwnOrder) {
  const std::vector<Guid> ids = {
      FromBytes({}),
      FromBytes({0x00, 0, 0, 0, 0, 0, 0, 1}),
      FromBytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      FromBytes({0x80}),  // the first half is negative: it sorts first
      FromBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      FromBytes({1, 0, 0, 0, 0, 0, 0, 0, 0x01}),
      FromBytes({1, 0, 0, 0, 0, 0, 0, 0, 0x80}),  // equal first halves, negative second
      FromBytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
      FromBytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      FromBytes({0, 1}),
      FromBytes({1, 0}),
  };
  for (const Guid& left : ids) {
    for (const Guid& right : ids) ExpectSameOrder(left, right);
  }
  for (int i = 0; i < 1000; ++i) ExpectSameOrder(Guid::CreateUnique(), Guid::CreateUnique());
}

}  // namespace
}  // namespace keln::win
