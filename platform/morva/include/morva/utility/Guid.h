#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::utility {

// 128-bit identifier. Text form: 36 characters, lower-case hex in the groups 8-4-4-4-12,
// the 16 bytes in order. Ordered by its first 64-bit half, then its second, each read
// with its first byte most significant (the order does not depend on the host) and
// compared as a signed number: a GUID whose first byte is 0x80 or more sorts first.
class MORVA_API Guid {
 public:
  Guid() noexcept { std::memset(mBytes, 0, sizeof mBytes); }
  explicit Guid(const std::uint8_t (&bytes)[16]) noexcept { std::memcpy(mBytes, bytes, sizeof mBytes); }

  // Random (version 4, variant 1) from the system's random source (getrandom); raises
  // std::system_error when that source fails.
  static Guid CreateUnique();
  // Exactly 36 characters of the text form (either letter case); anything else gives
  // the all-zero GUID.
  static Guid StringToGUID(const char* text, std::size_t length) noexcept;
  static Guid StringToGUID(const UTF8String& text) noexcept;

  UTF8String AsUTF8String() const;
  std::string AsString() const;

  bool IsZero() const noexcept;
  const std::uint8_t* Bytes() const noexcept { return mBytes; }
  // Inline: maps keyed by Guid compare on every step of a look-up.
  std::int64_t High() const noexcept { return BigEndianHalf(mBytes); }     // the first half
  std::int64_t Low() const noexcept { return BigEndianHalf(mBytes + 8); }  // the second half

  bool operator==(const Guid& other) const noexcept { return std::memcmp(mBytes, other.mBytes, 16) == 0; }
  bool operator!=(const Guid& other) const noexcept { return !(*this == other); }
  bool operator<(const Guid& other) const noexcept {
    const std::int64_t high = High();
    const std::int64_t otherHigh = other.High();
    if (high != otherHigh) return high < otherHigh;
    return Low() < other.Low();
  }

 private:
  static std::int64_t BigEndianHalf(const std::uint8_t* bytes) noexcept {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return static_cast<std::int64_t>(value);
  }

  alignas(8) std::uint8_t mBytes[16];
};

MORVA_API std::ostream& operator<<(std::ostream& out, const Guid& guid);

}  // namespace morva::utility
