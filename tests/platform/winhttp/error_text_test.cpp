// FormatMessageW and LocalFree: a text for every code the layer reports, none for
// others.
#include <gtest/gtest.h>
#include <winhttp.h>

#include <string>

namespace {

// Looks up system message texts in two ways: through TextOf, where the call allocates the buffer,
// and directly into a caller's array. TextOf turns a length of 0 into false and otherwise copies
// the text out before freeing the buffer, so its callers own nothing but a string. Failure tests
// read GetLastError straight after the failed call, because a later call could replace the code.
constexpr DWORD kTransportFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;

// The text as the transport asks for it, or nothing.
bool TextOf(DWORD inCode, std::u16string* outText) {
  LPWSTR buffer = nullptr;
  // With the allocate flag the buffer argument is really the address of a pointer to fill in,
  // hence the cast; the size of 0 then sets only a minimum allocation.
  const DWORD length =
      FormatMessageW(kTransportFlags, nullptr, inCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // Leaves outText untouched and the last error in place for the caller to check.
  if (length == 0) return false;
  *outText = std::u16string(buffer, length);
  // The returned length leaves out the terminator, which has to be read before the buffer is
  // freed.
  EXPECT_EQ(buffer[length], u'\0');
  EXPECT_EQ(LocalFree(buffer), nullptr);
  return true;
}

TEST(ErrorTextTest, EveryReportedCodeHasASentence) {
  const DWORD codes[] = {ERROR_WINHTTP_TIMEOUT,
                         ERROR_WINHTTP_INTERNAL_ERROR,
                         ERROR_WINHTTP_INVALID_URL,
                         ERROR_WINHTTP_UNRECOGNIZED_SCHEME,
                         ERROR_WINHTTP_NAME_NOT_RESOLVED,
                         ERROR_WINHTTP_INVALID_OPTION,
                         ERROR_WINHTTP_OPERATION_CANCELLED,
                         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE,
                         ERROR_WINHTTP_INCORRECT_HANDLE_STATE,
                         ERROR_WINHTTP_CANNOT_CONNECT,
                         ERROR_WINHTTP_CONNECTION_ERROR,
                         ERROR_WINHTTP_HEADER_NOT_FOUND,
                         ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                         ERROR_WINHTTP_REDIRECT_FAILED,
                         ERROR_WINHTTP_SECURE_FAILURE,
                         ERROR_INVALID_HANDLE,
                         ERROR_NOT_ENOUGH_MEMORY,
                         ERROR_INVALID_PARAMETER,
                         ERROR_INSUFFICIENT_BUFFER};
  for (DWORD code : codes) {
    std::u16string text;
    ASSERT_TRUE(TextOf(code, &text)) << code;
    EXPECT_GT(text.size(), 10u) << code;
    // A true result means at least one character, so back() is valid; ending in a full stop also
    // rules out a trailing line break.
    EXPECT_EQ(text.back(), u'.') << code;
  }
  std::u16string timeout;
  ASSERT_TRUE(TextOf(ERROR_WINHTTP_TIMEOUT, &timeout));
  EXPECT_EQ(timeout, u"The operation timed out.");
}

TEST(ErrorTextTest, UnknownCodesHaveNone) {
  for (DWORD code : {0u, 1u, 12001u, 12999u, 0xFFFFFFFFu}) {
    std::u16string text;
    EXPECT_FALSE(TextOf(code, &text)) << code;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  }
}

TEST(ErrorTextTest, CallersBufferIsFilledWhenLargeEnough) {
  WCHAR buffer[64];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      ERROR_WINHTTP_TIMEOUT, 0, buffer, 64, nullptr);
  EXPECT_EQ(std::u16string(buffer, length), u"The operation timed out.");
  // Sizes count characters, not bytes: the sentence needs 24 plus a null, so 64 is enough, while 5
  // must fail rather than cut the text short.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_WINHTTP_TIMEOUT, 0, buffer, 5, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(ErrorTextTest, OnlyTheSystemTableIsServed) {
  WCHAR buffer[64];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"text", 0, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Freeing null returns null, the same value as a successful free.
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
