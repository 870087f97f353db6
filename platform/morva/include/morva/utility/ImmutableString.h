#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "morva/Export.h"
#include "morva/string/Strings.h"
#include "morva/utility/detail/InternedEntry.h"

namespace morva::utility {

// Interned, immutable, reference-counted text. Equal live texts share one entry and
// one 32-bit handle; the empty text is the null string (handle 0). When the last
// copy of a text goes, its entry and handle are reclaimed, and the handle may later
// name another text. Equality and order compare handles only, so maps keyed by
// ImmutableString iterate in handle order. Copies are an atomic increment; Create may
// be called from any thread, also during static initialisation.
class MORVA_API ImmutableString {
 public:
  ImmutableString() noexcept = default;
  ImmutableString(const ImmutableString& other) noexcept : mEntry(other.mEntry) {
    detail::AddReference(mEntry);
  }
  ImmutableString(ImmutableString&& other) noexcept : mEntry(other.mEntry) { other.mEntry = nullptr; }
  ImmutableString& operator=(const ImmutableString& other) noexcept {
    detail::AddReference(other.mEntry);
    detail::ReleaseReference(mEntry);
    mEntry = other.mEntry;
    return *this;
  }
  ImmutableString& operator=(ImmutableString&& other) noexcept {
    if (this != &other) {
      detail::ReleaseReference(mEntry);
      mEntry = other.mEntry;
      other.mEntry = nullptr;
    }
    return *this;
  }
  ~ImmutableString() { detail::ReleaseReference(mEntry); }

  static ImmutableString Create(const char* utf8, std::size_t length);
  static ImmutableString Create(const char* utf8);  // null-terminated; null gives the null string
  static ImmutableString Create(const std::string& utf8);
  static ImmutableString Create(const UTF8String& utf8);
  static ImmutableString Create(const char16_t* utf16, std::size_t length);
  static ImmutableString Create(const UTF16String& utf16);
  static ImmutableString Create(const std::u16string& utf16);
  // For constants: the text's entry is pinned and lives as long as the process.
  static ImmutableString _PrivateCreateStatic(const char* utf8);

  // 0 when equal; otherwise the sign of a byte-wise comparison of the texts.
  int Compare(const ImmutableString& other) const noexcept;
  int Compare(const char* utf8) const noexcept;
  int Compare(const char* utf8, std::size_t length) const noexcept;

  UTF16String ToString() const;
  std::string ToNarrowString() const { return std::string(Text(), Length()); }
  UTF8String ToUTF8String() const { return morva::ToUTF8String(Text(), Length()); }

  // null-terminated; sNullString for the null string
  const char* Text() const noexcept { return mEntry ? mEntry->Text() : sNullString; }
  std::size_t Length() const noexcept { return mEntry ? mEntry->length : 0; }
  std::uint32_t Handle() const noexcept { return mEntry ? mEntry->handle : 0; }
  bool IsNull() const noexcept { return mEntry == nullptr; }

  bool operator==(const ImmutableString& other) const noexcept { return mEntry == other.mEntry; }
  bool operator!=(const ImmutableString& other) const noexcept { return mEntry != other.mEntry; }
  bool operator<(const ImmutableString& other) const noexcept { return Handle() < other.Handle(); }

  static const char* const sNullString;

  // Number of live interned texts; for tests and diagnostics.
  static std::size_t LiveCount() noexcept;

 private:
  explicit ImmutableString(detail::InternedEntry* entry) noexcept : mEntry(entry) {}

  detail::InternedEntry* mEntry = nullptr;
};

}  // namespace morva::utility
