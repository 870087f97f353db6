// Session and connect handles. A connect handle only names where its requests go; it
// holds its session, and each request holds its connect handle, so closing either parent
// while requests still use it is safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Handles.h"
#include "Settings.h"

namespace winhttp {

class Session : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kSession;
  explicit Session(RequestDefaults inDefaults) : HandleObject(kKind), mDefaults(std::move(inDefaults)) {}

  RequestDefaults Defaults() const;
  DWORD SetTimeouts(int inResolve, int inConnect, int inSend, int inReceive);
  DWORD SetOption(DWORD inOption, LPVOID inBuffer, DWORD inLength);
  // Requests opened afterwards start with this callback.
  WINHTTP_STATUS_CALLBACK SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask);

 private:
  mutable std::mutex mMutex;
  RequestDefaults mDefaults;
};

class Connect : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kConnect;
  Connect(std::shared_ptr<Session> inSession, std::string inHost, INTERNET_PORT inPort)
      : HandleObject(kKind), mSession(std::move(inSession)), mHost(std::move(inHost)), mPort(inPort) {}

  const std::shared_ptr<Session>& GetSession() const { return mSession; }
  const std::string& Host() const { return mHost; }
  INTERNET_PORT Port() const { return mPort; }
  // Whether a body from this server has proved large; later transfers size their
  // receive buffers for such bodies.
  void NoteLargeBody() { mServesLargeBodies.store(true, std::memory_order_relaxed); }
  bool ServesLargeBodies() const { return mServesLargeBodies.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<Session> mSession;
  const std::string mHost;
  const INTERNET_PORT mPort;
  std::atomic<bool> mServesLargeBodies{false};
};

}  // namespace winhttp
