// Bad handles, handles of the wrong kind, calls out of order and bad arguments: each
// gives FALSE (or a null handle) and the documented error, never a crash.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Diagnostics.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Exchange.h"
#include "HttpPeer.h"

namespace winhttp_test {
namespace {

#define EXPECT_FAILS_WITH(call, code)                             \
  do {                                                            \
    SetLastError(0);                                              \
    EXPECT_FALSE(call);                                           \
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(code)) << #call; \
  } while (0)

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mSession = OpenSession();
    mConnect = WinHttpConnect(mSession, u"127.0.0.1", 9, 0);
    mRequest = WinHttpOpenRequest(mConnect, u"GET", u"/", nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    ASSERT_NE(mRequest, nullptr);
  }
  void TearDown() override {
    WinHttpCloseHandle(mRequest);
    WinHttpCloseHandle(mConnect);
    WinHttpCloseHandle(mSession);
    EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(std::chrono::seconds(30)));
  }

  HINTERNET mSession = nullptr;
  HINTERNET mConnect = nullptr;
  HINTERNET mRequest = nullptr;
};

TEST_F(HandlesTest, MadeUpAndClosedHandlesAreRefused) {
  HINTERNET bogus = reinterpret_cast<HINTERNET>(0x12345);
  DWORD value = 1;
  DWORD length = sizeof value;
  char buffer[16];
  EXPECT_FAILS_WITH(WinHttpCloseHandle(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpCloseHandle(bogus), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpConnect(bogus, u"host", 80, 0), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpOpenRequest(bogus, u"GET", u"/", nullptr, nullptr, nullptr, 0),
                    ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpSetTimeouts(bogus, 0, 0, 0, 0), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpSetOption(bogus, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value),
                    ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpAddRequestHeaders(bogus, u"A: b", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD),
                    ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpSetCredentials(bogus, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, u"u",
                                          u"p", nullptr),
                    ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpSendRequest(bogus, nullptr, 0, nullptr, 0, 0, 0), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpReceiveResponse(bogus, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpQueryHeaders(bogus, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                        &value, &length, nullptr),
                    ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpQueryDataAvailable(bogus, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpReadData(bogus, buffer, sizeof buffer, nullptr), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(WinHttpSetStatusCallback(bogus, nullptr, 0, 0), WINHTTP_INVALID_STATUS_CALLBACK);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A closed handle stays invalid, and its value is never handed out again.
  HINTERNET request = WinHttpOpenRequest(mConnect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(WinHttpCloseHandle(request));
  EXPECT_FAILS_WITH(WinHttpCloseHandle(request), ERROR_INVALID_HANDLE);
  EXPECT_FAILS_WITH(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0), ERROR_INVALID_HANDLE);
  HINTERNET next = WinHttpOpenRequest(mConnect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
  EXPECT_NE(next, request);
  WinHttpCloseHandle(next);
}

TEST_F(HandlesTest, HandlesOfTheWrongKindAreRefused) {
  DWORD value = 1;
  EXPECT_FAILS_WITH(WinHttpConnect(mRequest, u"host", 80, 0), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FAILS_WITH(WinHttpConnect(mConnect, u"host", 80, 0), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FAILS_WITH(WinHttpOpenRequest(mSession, u"GET", u"/", nullptr, nullptr, nullptr, 0),
                    ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FAILS_WITH(WinHttpSendRequest(mSession, nullptr, 0, nullptr, 0, 0, 0),
                    ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FAILS_WITH(WinHttpReadData(mConnect, &value, sizeof value, nullptr),
                    ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FAILS_WITH(WinHttpSetTimeouts(mConnect, 0, 0, 0, 0), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
  EXPECT_FAILS_WITH(WinHttpSetOption(mSession, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects),
                    ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

TEST_F(HandlesTest, CallsOutOfOrderAreRefused) {
  DWORD value = 0;
  DWORD length = sizeof value;
  char buffer[16];
  EXPECT_FAILS_WITH(WinHttpReceiveResponse(mRequest, nullptr), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FAILS_WITH(WinHttpQueryDataAvailable(mRequest, nullptr), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FAILS_WITH(WinHttpReadData(mRequest, buffer, sizeof buffer, nullptr),
                    ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FAILS_WITH(WinHttpQueryHeaders(mRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        nullptr, &value, &length, nullptr),
                    ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Sent (to a port where nobody listens): a second send is out of order.
  ASSERT_TRUE(WinHttpSendRequest(mRequest, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_FAILS_WITH(WinHttpSendRequest(mRequest, nullptr, 0, nullptr, 0, 0, 0),
                    ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST_F(HandlesTest, BadArgumentsAreRefused) {
  DWORD value = 1;
  EXPECT_FAILS_WITH(WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpOpen(u"", 2, nullptr, nullptr, WINHTTP_FLAG_ASYNC), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(
      WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, u"https://proxy:1", nullptr, WINHTTP_FLAG_ASYNC),
      ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpConnect(mSession, nullptr, 80, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpConnect(mSession, u"bad host", 80, 0), ERROR_WINHTTP_INVALID_URL);
  EXPECT_FAILS_WITH(WinHttpOpenRequest(mConnect, u"G T", u"/", nullptr, nullptr, nullptr, 0),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpOpenRequest(mConnect, u"GET", u"/", u"HTTP/2", nullptr, nullptr, 0),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpOpenRequest(mConnect, u"GET", u"/", nullptr, nullptr, nullptr, 0x40),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetTimeouts(mSession, -2, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetOption(mRequest, 9999, &value, sizeof value), ERROR_WINHTTP_INVALID_OPTION);
  EXPECT_FAILS_WITH(WinHttpSetOption(mRequest, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, 2),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetOption(mRequest, WINHTTP_OPTION_RECEIVE_TIMEOUT, nullptr, 4),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetOption(mRequest, WINHTTP_OPTION_PROXY, nullptr, 0), ERROR_INVALID_PARAMETER);
  DWORD unknownFeature = 0x100;
  EXPECT_FAILS_WITH(
      WinHttpSetOption(mRequest, WINHTTP_OPTION_DISABLE_FEATURE, &unknownFeature, sizeof unknownFeature),
      ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetCredentials(mRequest, WINHTTP_AUTH_TARGET_SERVER, 2, u"u", u"p", nullptr),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetCredentials(mRequest, 7, WINHTTP_AUTH_SCHEME_BASIC, u"u", u"p", nullptr),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSetCredentials(mRequest, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                          nullptr, u"p", nullptr),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpAddRequestHeaders(mRequest, nullptr, 0, WINHTTP_ADDREQ_FLAG_ADD),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(
      WinHttpAddRequestHeaders(mRequest, u"no colon", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD),
      ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(
      WinHttpAddRequestHeaders(mRequest, u"Bad Name: x", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD),
      ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpAddRequestHeaders(mRequest, u"A: b", static_cast<DWORD>(-1), 0x40000000),
                    ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(
      WinHttpAddRequestHeaders(mRequest, u"X-Absent: 1", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_REPLACE),
      ERROR_WINHTTP_HEADER_NOT_FOUND);
  char body[4] = {};
  EXPECT_FAILS_WITH(WinHttpSendRequest(mRequest, nullptr, 0, body, 4, 8, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpSendRequest(mRequest, nullptr, 0, nullptr, 4, 4, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(WinHttpReceiveResponse(mRequest, &value), ERROR_INVALID_PARAMETER);
}

TEST_F(HandlesTest, StatusCallbackReturnsThePreviousOne) {
  const WINHTTP_STATUS_CALLBACK first = [](HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {};
  const WINHTTP_STATUS_CALLBACK second = [](HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {};
  EXPECT_EQ(WinHttpSetStatusCallback(mRequest, first, kTransportMask, 0), nullptr);
  EXPECT_EQ(WinHttpSetStatusCallback(mRequest, second, kTransportMask, 0), first);
  EXPECT_EQ(WinHttpSetStatusCallback(mRequest, nullptr, kTransportMask, 0), second);
  EXPECT_EQ(WinHttpSetStatusCallback(mConnect, first, kTransportMask, 0), WINHTTP_INVALID_STATUS_CALLBACK);
}

struct CallCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
};
CallCounter gSessionCallbackCalls;

TEST(SessionCallbackTest, IsInheritedByRequestsOpenedAfterIt) {
  peers::HttpPeer peer;
  HINTERNET session = OpenSession();
  WinHttpSetStatusCallback(
      session,
      [](HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {
        std::lock_guard<std::mutex> lock(gSessionCallbackCalls.mutex);
        ++gSessionCallbackCalls.calls;
        gSessionCallbackCalls.changed.notify_all();
      },
      WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE, 0);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", peer.Port(), 0);
  HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/fixed?size=1", nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  {
    std::unique_lock<std::mutex> lock(gSessionCallbackCalls.mutex);
    EXPECT_TRUE(gSessionCallbackCalls.changed.wait_for(lock, kEventTimeout,
                                                       [] { return gSessionCallbackCalls.calls > 0; }));
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(std::chrono::seconds(30)));
  std::lock_guard<std::mutex> lock(gSessionCallbackCalls.mutex);
  EXPECT_EQ(gSessionCallbackCalls.calls, 1);
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  SetLastError(111);
  DWORD other = 0;
  std::thread([&other] {
    SetLastError(222);
    other = GetLastError();
  }).join();
  EXPECT_EQ(other, 222u);
  EXPECT_EQ(GetLastError(), 111u);
}

}  // namespace
}  // namespace winhttp_test
