/*
 * Turns UTF-8 or UTF-16 text into references to entries of the process-wide intern table, compares
 * them and converts them back. The Create overloads lead to the one taking UTF-8 bytes and a
 * length, with UTF-16 converted first. Null or empty text gives a default-constructed string and
 * leaves the table untouched.
 */
#include "morva/utility/ImmutableString.h"

#include <cstring>

#include "InternTable.h"
#include "morva/string/Conversion.h"

namespace morva::utility {
namespace {

// Orders by unsigned byte value, then by length when one text is a prefix of the other: "ab"
// against "abc" matches on 2 common bytes and gives -1.
int CompareBytes(const char* left, std::size_t leftLength, const char* right,
                 std::size_t rightLength) noexcept {
  const std::size_t common = leftLength < rightLength ? leftLength : rightLength;
  if (common != 0) {
    const int order = std::memcmp(left, right, common);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  if (leftLength == rightLength) return 0;
  return leftLength < rightLength ? -1 : 1;
}

}  // namespace

const char* const ImmutableString::sNullString = "";

ImmutableString ImmutableString::Create(const char* utf8, std::size_t length) {
  if (!utf8 || length == 0) return ImmutableString();
  return ImmutableString(detail::InternTable::Instance().Acquire(utf8, length, false));
}

ImmutableString ImmutableString::Create(const char* utf8) {
  return utf8 ? Create(utf8, std::strlen(utf8)) : ImmutableString();
}

ImmutableString ImmutableString::Create(const std::string& utf8) { return Create(utf8.data(), utf8.size()); }

ImmutableString ImmutableString::Create(const UTF8String& utf8) {
  return Create(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

ImmutableString ImmutableString::Create(const char16_t* utf16, std::size_t length) {
  if (!utf16 || length == 0) return ImmutableString();
  return Create(string::UTF16to8(utf16, length));
}

ImmutableString ImmutableString::Create(const UTF16String& utf16) {
  return Create(utf16.data(), utf16.size());
}

ImmutableString ImmutableString::Create(const std::u16string& utf16) {
  return Create(utf16.data(), utf16.size());
}

ImmutableString ImmutableString::_PrivateCreateStatic(const char* utf8) {
  const std::size_t length = utf8 ? std::strlen(utf8) : 0;
  if (length == 0) return ImmutableString();
  // The pin makes the table's last-release step return early, so the entry stays interned until
  // the process ends.
  return ImmutableString(detail::InternTable::Instance().Acquire(utf8, length, true));
}

int ImmutableString::Compare(const ImmutableString& other) const noexcept {
  // Equal texts share one entry while interned, so the same pointer settles equality without
  // reading bytes.
  if (mEntry == other.mEntry) return 0;
  return CompareBytes(Text(), Length(), other.Text(), other.Length());
}

int ImmutableString::Compare(const char* utf8) const noexcept {
  return utf8 ? Compare(utf8, std::strlen(utf8)) : Compare(sNullString, 0);
}

int ImmutableString::Compare(const char* utf8, std::size_t length) const noexcept {
  // Null compares as empty text, whatever length came with it.
  if (!utf8) length = 0;
  return CompareBytes(Text(), Length(), utf8 ? utf8 : sNullString, length);
}

UTF16String ImmutableString::ToString() const { return string::UTF8to16(Text(), Length()); }

std::size_t ImmutableString::LiveCount() noexcept { return detail::InternTable::Instance().LiveCount(); }

}  // namespace morva::utility
