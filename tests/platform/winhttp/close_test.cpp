// keln-test-label: thread
// Closing a request in every phase: once WinHttpCloseHandle (or detaching the callback)
// has returned, no notification of that request starts, whether the close came from the
// request's own callback or from another thread, and the request lets go of everything.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Diagnostics.h>

#include <atomic>
#include <thread>

#include "Exchange.h"
#include "HttpPeer.h"
#include "PeerSessionTest.h"

namespace winhttp_test {
namespace {

constexpr auto kReleaseTimeout = std::chrono::seconds(30);

class CloseTest : public PeerSessionTest {
 protected:
  void TearDown() override {
    PeerSessionTest::TearDown();
    // Nothing of any request is left behind: no request object, no buffered body.
    EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(kReleaseTimeout));
    EXPECT_EQ(winhttp_layer::BufferedBodyBytes(), 0u);
  }

  // Waits until the request objects are gone, after which nothing of theirs can run.
  static void ExpectQuietAfterClose(const Exchange& inExchange) {
    EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(kReleaseTimeout));
    EXPECT_EQ(inExchange.NotificationsAfterClose(), 0);
  }
};

TEST_F(CloseTest, RequestClosedBeforeSendingGetsNothing) {
  static std::atomic<int> calls{0};
  calls = 0;
  HINTERNET connect = WinHttpConnect(mSession, u"127.0.0.1", sPeer->Port(), 0);
  HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/fixed?size=10", nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  ASSERT_NE(request, nullptr);
  WinHttpSetStatusCallback(
      request, [](HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) { ++calls; }, kTransportMask, 0);
  EXPECT_TRUE(WinHttpCloseHandle(request));
  EXPECT_TRUE(WinHttpCloseHandle(connect));
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(kReleaseTimeout));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(CloseTest, ClosedFromInsideEachNotificationAfterItsNextCall) {
  struct Case {
    const char* path;
    DWORD closeAt;
  };
  const Case cases[] = {
      {"/fixed?size=100000", WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE},
      {"/redirect?n=3", WINHTTP_CALLBACK_STATUS_REDIRECT},
      {"/fixed?size=100000", WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE},
      {"/fixed?size=3000000", WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE},
      {"/fixed?size=3000000", WINHTTP_CALLBACK_STATUS_READ_COMPLETE},
      {"/reset", WINHTTP_CALLBACK_STATUS_REQUEST_ERROR},
  };
  for (const Case& test : cases) {
    Exchange* self = nullptr;
    std::vector<char> buffer;
    ExchangeOptions options;
    // The call that leads to the next notification is made first, so that a notification
    // is already on its way when the close comes.
    options.hook = [&self, &buffer, &test](DWORD inStatus) {
      if (inStatus != test.closeAt) return true;
      HINTERNET request = self->Handle();
      switch (inStatus) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
          WinHttpReceiveResponse(request, nullptr);
          break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
          WinHttpQueryDataAvailable(request, nullptr);
          break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
          buffer.resize(1 << 20);
          WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
          break;
        default:
          break;
      }
      self->Close();
      return false;
    };
    Exchange exchange(mSession, sPeer->Url(test.path), options);
    self = &exchange;
    ASSERT_TRUE(exchange.Send()) << test.path;
    ASSERT_TRUE(exchange.WaitClosed()) << test.path;
    // The notification that closed is recorded once its hook has returned.
    ASSERT_TRUE(exchange.WaitFor(test.closeAt)) << test.path;
    ExpectQuietAfterClose(exchange);
    const std::vector<DWORD> statuses = exchange.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), test.closeAt) << test.path;
  }
}

TEST_F(CloseTest, ClosedFromAnotherThreadInEachWait) {
  struct Case {
    const char* name;
    const char* path;
    DWORD waitFor;  // 0: close right after the send returns
    DWORD readChunk;
  };
  const Case cases[] = {
      {"while connecting and sending", "/fixed?size=10", 0, 0},
      {"while waiting for the response", "/stall-head", WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, 0},
      {"while waiting for body bytes", "/stall?size=100000&after=1000", WINHTTP_CALLBACK_STATUS_READ_COMPLETE,
       0},
      {"while the body streams", "/fixed?size=50000000", WINHTTP_CALLBACK_STATUS_READ_COMPLETE, 4096},
      {"after the end", "/fixed?size=10", WINHTTP_CALLBACK_STATUS_READ_COMPLETE, 0},
  };
  for (const Case& test : cases) {
    ExchangeOptions options;
    options.readChunk = test.readChunk;
    options.keepBody = false;
    Exchange exchange(mSession, sPeer->Url(test.path), options);
    ASSERT_TRUE(exchange.Send()) << test.name;
    if (test.waitFor != 0) {
      ASSERT_TRUE(exchange.WaitFor(test.waitFor)) << test.name;
    }
    exchange.Close();
    ExpectQuietAfterClose(exchange);
  }
}

TEST_F(CloseTest, ClosingWithAFullBufferReleasesIt) {
  // The reader never reads: the body fills the layer's buffer and the transfer pauses.
  ExchangeOptions options;
  options.hook = [](DWORD inStatus) { return inStatus != WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE; };
  Exchange exchange(mSession, sPeer->Url("/fixed?size=50000000"), options);
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE));
  exchange.Close();
  ExpectQuietAfterClose(exchange);
}

TEST_F(CloseTest, DetachingTheCallbackInsideANotificationStopsTheQueuedOnes) {
  Exchange* self = nullptr;
  std::atomic<bool> detached{false};
  std::atomic<int> afterDetach{0};
  WINHTTP_STATUS_CALLBACK previous = nullptr;
  ExchangeOptions options;
  options.hook = [&](DWORD inStatus) {
    if (detached) ++afterDetach;
    if (inStatus != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return true;
    // The data-available this asks for is queued behind the running notification.
    WinHttpQueryDataAvailable(self->Handle(), nullptr);
    previous = WinHttpSetStatusCallback(self->Handle(), nullptr, kTransportMask, 0);
    detached = true;
    return false;
  };
  Exchange exchange(mSession, sPeer->Url("/fixed?size=1000"), options);
  self = &exchange;
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
  exchange.Close();
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(kReleaseTimeout));
  EXPECT_NE(previous, nullptr);
  EXPECT_EQ(afterDetach.load(), 0);
  EXPECT_EQ(exchange.Statuses().back(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
}

TEST_F(CloseTest, CloseFromAnotherThreadWaitsForTheRunningNotification) {
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> sawCloseReturnWhileRunning{false};
  std::atomic<bool> sawCloseStart{false};
  Exchange* self = nullptr;
  std::thread closer;
  ExchangeOptions options;
  options.hook = [&](DWORD inStatus) {
    if (inStatus != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return true;
    HINTERNET request = self->Handle();
    closer = std::thread([&] {
      self->Close();
      closeReturned = true;
    });
    // Once the query fails the close is under way; from then on it must not return while
    // this notification still runs.
    const auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
    DWORD status = 0;
    DWORD length = sizeof status;
    while (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                               &status, &length, nullptr) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // The close marks the request before it takes the handle out of the table: either
    // answer means it is under way.
    const DWORD error = GetLastError();
    sawCloseStart = error == ERROR_INVALID_HANDLE || error == ERROR_WINHTTP_OPERATION_CANCELLED;
    for (int i = 0; i < 20000; ++i) {
      if (closeReturned) sawCloseReturnWhileRunning = true;
      std::this_thread::yield();
    }
    return false;
  };
  Exchange exchange(mSession, sPeer->Url("/fixed?size=1000"), options);
  self = &exchange;
  ASSERT_TRUE(exchange.Send());
  // Recorded once the hook has returned, so the closer thread object is set by then.
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
  closer.join();
  EXPECT_TRUE(sawCloseStart);
  EXPECT_FALSE(sawCloseReturnWhileRunning);
  ExpectQuietAfterClose(exchange);
}

TEST_F(CloseTest, ParentsClosedWhileARequestRunsLeaveItWhole) {
  HINTERNET session = OpenSession();
  ExchangeOptions options;
  options.readChunk = 65536;
  Exchange* self = nullptr;
  options.hook = [&self, session](DWORD inStatus) {
    // Session and connection go while the body is still coming; the request keeps what
    // it needs.
    if (inStatus == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) {
      WinHttpCloseHandle(self->ConnectHandle());
      WinHttpCloseHandle(session);
    }
    return true;
  };
  Exchange exchange(session, sPeer->Url("/fixed?size=2000000"), options);
  self = &exchange;
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitDone());
  EXPECT_EQ(exchange.StatusCode(), 200u);
  EXPECT_EQ(exchange.BodyLength(), 2000000u);
  EXPECT_TRUE(exchange.BodyIsPattern());
  EXPECT_FALSE(WinHttpCloseHandle(session));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace winhttp_test
