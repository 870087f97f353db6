/*
 * Feeds a NetworkSource from the kernel over a netlink socket, read by one background thread.
 * Activate opens the socket, starts the thread and waits for the first published state; Deactivate
 * wakes the thread through an eventfd and joins it. The thread requests links, addresses and
 * routes in turn, each stage starting when the one before has finished, while change events go
 * into the same LinkTable. Whenever no dump is running, Publish raises the differences from what
 * was last reported. Lost messages lead to a new socket and a full new dump.
 */
#include "RtnetlinkSource.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace com_layer {
namespace {

constexpr std::size_t Align(std::size_t inSize) { return (inSize + 3u) & ~std::size_t{3}; }

// Larger than any message the kernel sends for links, addresses or routes.
constexpr std::size_t kReadBuffer = 64 * 1024;

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

RtnetlinkSource::~RtnetlinkSource() {
  // A std::thread destroyed while still joinable ends the process, and the thread uses this
  // object's members.
  if (mThread.joinable()) Deactivate();
}

void RtnetlinkSource::Activate() {
  {
    std::lock_guard<std::mutex> hold(mReadyMutex);
    // Reset for each activation; a value left from an earlier run would let the wait below return
    // at once.
    mReady = false;
  }
  mKnown.clear();
  mTable.Clear();
  mPublishedOnce = false;
  // Opened here, so that the socket belongs to the caller's network namespace.
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure no thread is started and there is nothing to wait for: the source is active but
  // lists no networks.
  if (mWake < 0 || !OpenSocket()) {
    CloseSocket();
    if (mWake >= 0) close(mWake);
    mWake = -1;
    return;
  }
  mThread = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> hold(mReadyMutex);
  // Holds the caller back until the first state is published, so networks are listed by the time
  // Watch returns. The predicate also covers a signal given before the wait begins.
  mReadyChanged.wait(hold, [this] { return mReady; });
}

void RtnetlinkSource::Deactivate() {
  if (mThread.joinable()) {
    // An eventfd takes exactly eight bytes per write, hence the 64-bit type.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof one);
    mThread.join();
  }
  // Closed only after the join, since the reader polls and reads both descriptors until it ends.
  CloseSocket();
  if (mWake >= 0) close(mWake);
  mWake = -1;
  ForgetAllNetworks();
}

bool RtnetlinkSource::OpenSocket() {
  mSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (mSocket < 0) return false;
  setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &mReceiveBuffer, sizeof mReceiveBuffer);
  // Subscribed before the dump starts, so a change made meanwhile arrives as an event.
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kGroups;
  if (bind(mSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  socklen_t length = sizeof address;
  if (getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // The kernel assigned this number at bind, as none was given. Handle uses it to tell replies to
  // this socket's requests from events caused by others.
  mPort = address.nl_pid;
  return true;
}

void RtnetlinkSource::CloseSocket() {
  if (mSocket >= 0) close(mSocket);
  mSocket = -1;
}

bool RtnetlinkSource::Reopen() {
  // A new socket starts with an empty queue, so leftovers from before the overrun cannot mix with
  // the new dump.
  CloseSocket();
  if (!OpenSocket()) return false;
  StartDump();
  return true;
}

void RtnetlinkSource::SignalReady() {
  {
    std::lock_guard<std::mutex> hold(mReadyMutex);
    mReady = true;
  }
  mReadyChanged.notify_all();
}

void RtnetlinkSource::Run() {
  pthread_setname_np(pthread_self(), "com-rtnetlink");
  StartDump();
  for (;;) {
    // During a dump the table is only partly filled, and publishing it would report interfaces not
    // yet listed as deleted.
    if (mStage == Stage::kIdle) Publish();
    pollfd watched[2] = {{mSocket, POLLIN, 0}, {mWake, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the socket, so a stop request wins even when messages keep coming.
    if (watched[1].revents != 0) break;
    const Outcome outcome = Drain();
    if (outcome == Outcome::kFailed || (outcome == Outcome::kOverrun && !Reopen())) break;
  }
  // A reader that fails before its first dump still lets Activate return.
  SignalReady();
}

void RtnetlinkSource::StartDump() {
  // A fresh table: what the dump does not mention is gone.
  mTable.Clear();
  mDumpAgain = false;
  mOverrun = false;
  mStage = Stage::kLinks;
  ++mDumpsStarted;
  if (!SendDumpRequest()) mStage = Stage::kIdle;
}

bool RtnetlinkSource::SendDumpRequest() {
  struct {
    nlmsghdr header;
    // Left zeroed, which means an unspecified address family: one request covers IPv4 and IPv6.
    unsigned char family[16];  // room for the largest of the three family headers
  } request{};
  std::size_t familySize = 0;
  switch (mStage) {
    case Stage::kLinks:
      request.header.nlmsg_type = RTM_GETLINK;
      familySize = sizeof(ifinfomsg);
      break;
    case Stage::kAddresses:
      request.header.nlmsg_type = RTM_GETADDR;
      familySize = sizeof(ifaddrmsg);
      break;
    case Stage::kRoutes:
      request.header.nlmsg_type = RTM_GETROUTE;
      familySize = sizeof(rtmsg);
      break;
    case Stage::kIdle:
      return false;
  }
  // The 16-byte netlink header plus the family header: 32 bytes for links, 24 for addresses and 28
  // for routes.
  request.header.nlmsg_len = static_cast<std::uint32_t>(Align(sizeof(nlmsghdr)) + familySize);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A new number for each request, so that replies to an earlier one can be recognised and
  // skipped.
  request.header.nlmsg_seq = ++mSequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = sendto(mSocket, &request, request.header.nlmsg_len, 0,
                                reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reads until the socket is empty, so one wake-up of poll takes in a whole burst before the next
// Publish. ENOBUFS means that the kernel had to drop messages, so the table can no longer be
// relied on.
RtnetlinkSource::Outcome RtnetlinkSource::Drain() {
  std::vector<unsigned char> buffer(kReadBuffer);
  for (;;) {
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const ssize_t received = recvmsg(mSocket, &message, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::kRead;
      return errno == ENOBUFS ? Outcome::kOverrun : Outcome::kFailed;
    }
    // The cut-off part of the message is gone, so this counts as loss too.
    if ((message.msg_flags & MSG_TRUNC) != 0) return Outcome::kOverrun;
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(received);
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > size) break;
      Handle(buffer.data() + offset, header.nlmsg_len);
      if (mOverrun) return Outcome::kOverrun;
      offset += Align(header.nlmsg_len);
    }
  }
}

void RtnetlinkSource::Handle(const unsigned char* inMessage, std::size_t inSize) {
  nlmsghdr header;
  std::memcpy(&header, inMessage, sizeof header);
  const unsigned char* payload = inMessage + Align(sizeof(nlmsghdr));
  const std::size_t payloadSize = inSize - std::min(inSize, Align(sizeof(nlmsghdr)));
  // Ordinary kernel events carry port 0; the second test keeps them from passing as replies if the
  // own port were 0.
  const bool ours = header.nlmsg_pid == mPort && mPort != 0;
  if (ours && header.nlmsg_seq != mSequence) return;  // the rest of an abandoned dump
  // The kernel sets this flag when its data changed during the dump. The stages still run to the
  // end, and FinishStage then starts over.
  if (ours && (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) mDumpAgain = true;
  switch (header.nlmsg_type) {
    case NLMSG_DONE:
      if (ours) FinishStage();
      return;
    case NLMSG_ERROR: {
      if (!ours) return;
      nlmsgerr error{};
      std::memcpy(&error, payload, std::min(payloadSize, sizeof error));
      // The dump could not start for want of room: it is lost with the rest.
      if (error.error == -ENOBUFS) {
        mOverrun = true;
        return;
      }
      // A refused dump request leaves that part out; the next stage goes on.
      FinishStage();
      return;
    }
    default:
      mTable.Apply(header.nlmsg_type, payload, payloadSize);
  }
}

void RtnetlinkSource::FinishStage() {
  switch (mStage) {
    case Stage::kLinks:
      mStage = Stage::kAddresses;
      break;
    case Stage::kAddresses:
      mStage = Stage::kRoutes;
      break;
    case Stage::kRoutes:
    case Stage::kIdle:
      mStage = Stage::kIdle;
      break;
  }
  if (mStage == Stage::kIdle) {
    if (mDumpAgain) {
      // StartDump clears mDumpAgain, so dumps repeat until one completes without interruption.
      StartDump();
    } else {
      Publish();
    }
    return;
  }
  if (!SendDumpRequest()) mStage = Stage::kIdle;
}

void RtnetlinkSource::Publish() {
  // Reconcile also updates mKnown, so the further call from Run raises nothing unless the table
  // has changed since.
  for (const NetworkEvent& event : Reconcile(mKnown, mTable.Interfaces())) Raise(event);
  if (!mPublishedOnce) {
    mPublishedOnce = true;
    // Signalled after the events are raised, so that Activate returns to a list already filled.
    SignalReady();
  }
}

}  // namespace com_layer
