// WinHttpCrackUrl: parts by pointer into the URL or copied into buffers, the scheme's
// default port, and the errors for other schemes and for text that is no URL.
#include <gtest/gtest.h>
#include <winhttp.h>

#include <string>

namespace {

// The parts are copies, so they stay valid after the URL text is gone. When the crack fails, only
// ok and error carry a result and the rest keep their defaults.
struct Cracked {
  BOOL ok = FALSE;
  DWORD error = 0;
  std::u16string scheme, host, user, password, path, extra;
  INTERNET_SCHEME kind = 0;
  INTERNET_PORT port = 0;
};

// A part inside the URL has no terminator of its own, so its length must bound the copy. A null
// pointer, as for a part not asked for, gives an empty string.
std::u16string PartOf(LPWSTR inPointer, DWORD inLength) {
  return inPointer ? std::u16string(inPointer, inLength) : std::u16string();
}

// Every part requested by pointer; the extra info only when asked for.
Cracked Crack(const std::u16string& inUrl, bool inWithExtra = true) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // With the pointers left null by the zeroed struct, a nonzero length asks for a pointer into the
  // URL; a length left at 0 leaves that part out.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (inWithExtra) parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  Cracked out;
  // Cleared first so that an error left by an earlier call can't be taken for this one's.
  SetLastError(0);
  // A length of 0 means that the text runs to its terminator.
  out.ok = WinHttpCrackUrl(inUrl.c_str(), 0, 0, &parts);
  out.error = GetLastError();
  if (!out.ok) return out;
  out.scheme = PartOf(parts.lpszScheme, parts.dwSchemeLength);
  out.host = PartOf(parts.lpszHostName, parts.dwHostNameLength);
  out.user = PartOf(parts.lpszUserName, parts.dwUserNameLength);
  out.password = PartOf(parts.lpszPassword, parts.dwPasswordLength);
  out.path = PartOf(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.extra = PartOf(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  out.kind = parts.nScheme;
  out.port = parts.nPort;
  return out;
}

TEST(UrlCrackTest, PartsComeBackAsPointersIntoTheUrl) {
  struct Case {
    std::u16string url;
    std::u16string scheme, host;
    INTERNET_SCHEME kind;
    INTERNET_PORT port;
    std::u16string path, extra;
  };
  // The rows cover both default ports, an explicit port replacing the default, and letter case
  // kept in scheme and host. A query may follow the port directly, leaving the path empty, and an
  // IPv6 host keeps its brackets, so its inner colons aren't taken for the port's.
  const Case cases[] = {
      {u"http://example.com/a/b?x=1#f", u"http", u"example.com", INTERNET_SCHEME_HTTP, 80, u"/a/b",
       u"?x=1#f"},
      {u"https://example.com", u"https", u"example.com", INTERNET_SCHEME_HTTPS, 443, u"", u""},
      {u"HTTPS://Example.COM:8443/p", u"HTTPS", u"Example.COM", INTERNET_SCHEME_HTTPS, 8443, u"/p", u""},
      {u"http://127.0.0.1:8080?q", u"http", u"127.0.0.1", INTERNET_SCHEME_HTTP, 8080, u"", u"?q"},
      {u"http://[::1]:81/v6", u"http", u"[::1]", INTERNET_SCHEME_HTTP, 81, u"/v6", u""},
  };
  for (const Case& test : cases) {
    const Cracked cracked = Crack(test.url);
    ASSERT_TRUE(cracked.ok) << std::string(test.url.begin(), test.url.end());
    EXPECT_EQ(cracked.scheme, test.scheme);
    EXPECT_EQ(cracked.host, test.host);
    EXPECT_EQ(cracked.kind, test.kind);
    EXPECT_EQ(cracked.port, test.port);
    EXPECT_EQ(cracked.path, test.path);
    EXPECT_EQ(cracked.extra, test.extra);
  }
}

TEST(UrlCrackTest, PathHoldsTheQueryWhenExtraInfoIsNotAskedFor) {
  // The extra info length stays 0 here, so the query is not split from the path.
  const Cracked cracked = Crack(u"http://host/path/x?a=b&c=d", false);
  ASSERT_TRUE(cracked.ok);
  EXPECT_EQ(cracked.path, u"/path/x?a=b&c=d");
}

TEST(UrlCrackTest, UserAndPasswordAreSplitOff) {
  const Cracked cracked = Crack(u"http://user:pw@host:81/p");
  ASSERT_TRUE(cracked.ok);
  EXPECT_EQ(cracked.user, u"user");
  EXPECT_EQ(cracked.password, u"pw");
  EXPECT_EQ(cracked.host, u"host");
  EXPECT_EQ(cracked.port, 81);
}

TEST(UrlCrackTest, BadUrlsFailWithTheirCodes) {
  struct Case {
    std::u16string url;
    DWORD error;
  };
  // The first two rows are well formed but name other schemes. The rest break the form itself: no
  // scheme, one slash, no host, a port above 65535 or with letters in it, a space in the host, an
  // unclosed bracket.
  const Case cases[] = {
      {u"ftp://example.com/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"mailto://someone", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"not a url", ERROR_WINHTTP_INVALID_URL},
      {u"", ERROR_WINHTTP_INVALID_URL},
      {u"http:/missing-slash", ERROR_WINHTTP_INVALID_URL},
      {u"http://", ERROR_WINHTTP_INVALID_URL},
      {u"http://host:99999/", ERROR_WINHTTP_INVALID_URL},
      {u"http://host:12ab/", ERROR_WINHTTP_INVALID_URL},
      {u"http://bad host/", ERROR_WINHTTP_INVALID_URL},
      {u"http://[::1/", ERROR_WINHTTP_INVALID_URL},
  };
  for (const Case& test : cases) {
    const Cracked cracked = Crack(test.url);
    EXPECT_FALSE(cracked.ok) << std::string(test.url.begin(), test.url.end());
    EXPECT_EQ(cracked.error, test.error) << std::string(test.url.begin(), test.url.end());
  }
}

TEST(UrlCrackTest, PartsAreCopiedIntoBuffersWithRoom) {
  const std::u16string url = u"http://example.com:8080/path";
  WCHAR host[32];
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 32;
  ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts));
  // Reading the buffer up to its terminator also checks that one was written.
  EXPECT_EQ(std::u16string(host), u"example.com");
  // On success the length leaves out the terminator: 11 characters for example.com.
  EXPECT_EQ(parts.dwHostNameLength, 11u);
  EXPECT_EQ(parts.nPort, 8080);

  WCHAR small[4];
  parts.lpszHostName = small;
  // The length is both input and output, so the 11 from the first call must be replaced with the
  // new buffer's size.
  parts.dwHostNameLength = 4;
  EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // On failure the length is the room needed, terminator included: 11 + 1.
  EXPECT_EQ(parts.dwHostNameLength, 12u);
}

TEST(UrlCrackTest, ExplicitLengthCutsTheText) {
  const std::u16string url = u"http://example.com/pathIGNORED";
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 23, 0, &parts));
  EXPECT_EQ(std::u16string(parts.lpszUrlPath, parts.dwUrlPathLength), u"/path");
}

TEST(UrlCrackTest, BadArgumentsAreRefused) {
  URL_COMPONENTS parts{};
  // One byte short of the real size, which is enough for the call to be refused.
  parts.dwStructSize = sizeof parts - 1;
  EXPECT_FALSE(WinHttpCrackUrl(u"http://host/", 0, 0, &parts));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &parts));
  EXPECT_FALSE(WinHttpCrackUrl(u"http://host/", 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
