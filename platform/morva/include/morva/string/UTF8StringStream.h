#pragma once

#include <cstring>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>

#include "morva/string/Strings.h"
#include "morva/utility/ImmutableString.h"

namespace morva {

namespace detail {

// Stream buffer that appends straight to a UTF-8 string, so that the text is not
// copied out of an intermediate buffer.
class UTF8StringBuffer : public std::streambuf {
 public:
  const UTF8String& Text() const noexcept { return mText; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    mText.push_back(static_cast<unsigned char>(traits_type::to_char_type(c)));
    return c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    mText.append(reinterpret_cast<const unsigned char*>(bytes), static_cast<std::size_t>(count));
    return count;
  }

 private:
  UTF8String mText;
};

}  // namespace detail

// Output stream that builds UTF-8 text; numbers are written in the classic locale.
class oUTF8StringStream {
 public:
  oUTF8StringStream() : mStream(&mBuffer) { mStream.imbue(std::locale::classic()); }
  oUTF8StringStream(const oUTF8StringStream&) = delete;
  oUTF8StringStream& operator=(const oUTF8StringStream&) = delete;

  template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
  oUTF8StringStream& operator<<(T value) {
    if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
      mStream << static_cast<char>(value);
    } else {
      mStream << value;
    }
    return *this;
  }
  // A null text writes nothing (a plain ostream would fail and drop all later output).
  oUTF8StringStream& operator<<(const char* text) { return text ? write(text, std::strlen(text)) : *this; }
  oUTF8StringStream& operator<<(const std::string& text) { return write(text.data(), text.size()); }
  oUTF8StringStream& operator<<(const UTF8String& text) {
    return write(reinterpret_cast<const char*>(text.data()), text.size());
  }
  oUTF8StringStream& operator<<(const utility::ImmutableString& text) {
    return write(text.Text(), text.Length());
  }
  oUTF8StringStream& write(const char* bytes, std::size_t count) {
    mStream.write(bytes, static_cast<std::streamsize>(count));
    return *this;
  }

  UTF8String str() const { return mBuffer.Text(); }

 private:
  detail::UTF8StringBuffer mBuffer;
  std::ostream mStream;
};

}  // namespace morva
