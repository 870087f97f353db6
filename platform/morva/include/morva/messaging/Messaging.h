#pragma once

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "morva/Export.h"
#include "morva/allocator/MemoryRecycler.h"
#include "morva/utility/ImmutableString.h"

namespace morva::messaging {

// Identifier of a message type, from its run-time type name (FNV-1a, never 0).
MORVA_API std::uint32_t HashMessageTypeNameToMessageID(const char* typeName) noexcept;

class MORVA_API Message {
 public:
  explicit Message(std::uint32_t messageID) noexcept : mMessageID(messageID) {}
  virtual ~Message();
  // A heap copy, owned by the caller (delete it).
  virtual Message* Clone() const = 0;
  // A task that, when run, broadcasts a copy of this message to the station.
  virtual boost::function<void()> MakeBroadcast(const utility::ImmutableString& station) const = 0;
  std::uint32_t GetMessageID() const noexcept { return mMessageID; }

 private:
  std::uint32_t mMessageID;
};

// A heap copy of a message of type T, on the small-block allocator.
template <class T>
class DynamicallyAllocatedMessage : public T, public allocator::Allocated<DynamicallyAllocatedMessage<T>> {
 public:
  explicit DynamicallyAllocatedMessage(const T& message) : T(message) {}
  using allocator::Allocated<DynamicallyAllocatedMessage<T>>::operator new;
  using allocator::Allocated<DynamicallyAllocatedMessage<T>>::operator delete;
};

// Delivers a message synchronously, on the calling thread, to every subscriber of the
// station, in the order they subscribed; no lock is held while a subscriber runs. A
// subscriber unsubscribed meanwhile is not called. When subscribers throw, the others
// still get the message and the first exception is raised afterwards.
MORVA_API void BroadcastMessage(const utility::ImmutableString& station, const Message& message);

// Base of concrete message types: struct MyMessage : MessageImpl<MyMessage> { ... };
template <class Derived>
class MessageImpl : public Message {
 public:
  MessageImpl() : Message(MessageID()) {}
  explicit MessageImpl(std::uint32_t messageID) : Message(messageID) {}

  static std::uint32_t MessageID() {
    static const std::uint32_t id = HashMessageTypeNameToMessageID(typeid(Derived).name());
    return id;
  }

  Message* Clone() const override {
    return new DynamicallyAllocatedMessage<Derived>(static_cast<const Derived&>(*this));
  }
  boost::function<void()> MakeBroadcast(const utility::ImmutableString& station) const override {
    struct Broadcast {
      utility::ImmutableString station;
      Derived message;
    };
    auto copy = boost::make_shared<Broadcast>(Broadcast{station, static_cast<const Derived&>(*this)});
    return [copy] { BroadcastMessage(copy->station, copy->message); };
  }
};

using Subscriber = boost::function<void(const Message&)>;

// A station is a name to which messages are addressed; subscribers receive them.
// RegisterUniqueStation gives a name not used by any station before. Disposing of a
// station drops its subscribers; messages still queued for it are dropped when due.
MORVA_API utility::ImmutableString RegisterUniqueStation();
MORVA_API void DisposeStation(const utility::ImmutableString& station);
// Returns an id for Unsubscribe; 0 when the station does not exist or the subscriber
// is empty.
MORVA_API std::uint64_t Subscribe(const utility::ImmutableString& station, const Subscriber& subscriber);
MORVA_API void Unsubscribe(std::uint64_t subscription);

// Queues a copy of the message for the host's UI thread; with broadcast true every
// subscriber of the station gets it there (message.MakeBroadcast), else only the station's
// first subscriber at the time of delivery. False when the station does not exist.
MORVA_API bool PostMessageToUIThread(const utility::ImmutableString& station, const Message& message,
                                     bool broadcast);

// The host's UI thread: the thread that runs the loop or pumps the queue. A delivery
// that throws is reported on standard error and the loop goes on.
// RunUIThreadLoop delivers queued messages, in the order posted, until StopUIThreadLoop
// is called; it returns after the delivery in progress and leaves the rest queued. A
// stop requested while no loop runs ends the next loop at once.
MORVA_API void RunUIThreadLoop();
MORVA_API void StopUIThreadLoop();
// Delivers what is queued when it is called, waiting up to timeoutMs for the first
// message when none is; returns how many were delivered. Messages posted by those
// deliveries wait for the next call.
MORVA_API std::size_t PumpUIThreadMessages(std::uint32_t timeoutMs = 0);

}  // namespace morva::messaging
