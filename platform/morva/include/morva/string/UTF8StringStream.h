#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "morva/string/Strings.h"
#include "morva/utility/ImmutableString.h"

namespace morva {

// Output stream that builds UTF-8 text; numbers are written in the classic locale.
class oUTF8StringStream {
 public:
  oUTF8StringStream() { mStream.imbue(std::locale::classic()); }

  template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
  oUTF8StringStream& operator<<(T value) {
    if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
      mStream << static_cast<char>(value);
    } else {
      mStream << value;
    }
    return *this;
  }
  oUTF8StringStream& operator<<(const char* text) {
    mStream << text;
    return *this;
  }
  oUTF8StringStream& operator<<(const std::string& text) {
    mStream << text;
    return *this;
  }
  oUTF8StringStream& operator<<(const UTF8String& text) {
    mStream.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    return *this;
  }
  oUTF8StringStream& operator<<(const utility::ImmutableString& text) {
    mStream.write(text.Text(), static_cast<std::streamsize>(text.Length()));
    return *this;
  }
  oUTF8StringStream& write(const char* bytes, std::size_t count) {
    mStream.write(bytes, static_cast<std::streamsize>(count));
    return *this;
  }

  UTF8String str() const { return ToUTF8String(mStream.str()); }

 private:
  std::ostringstream mStream;
};

}  // namespace morva
