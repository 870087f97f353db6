/*
 * Keeps one process-wide table of stations and their subscribers, and delivers messages on the
 * calling thread. A delivery takes a shared pointer to the station's list under the lock and calls
 * the subscribers after releasing it, so a subscriber may itself subscribe, unsubscribe or dispose
 * of a station. Changes install a new list or drop the station, which leaves lists already taken
 * intact. The active flag, shared by the copies of a subscription in old and new lists, is what
 * such a delivery still sees of a later removal.
 */
#include "Stations.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace morva::messaging {
namespace {

struct Subscription {
  std::uint64_t id;
  Subscriber function;
  // Cleared when the subscription ends, so that a delivery already holding the list
  // skips it.
  std::shared_ptr<std::atomic<bool>> active;
};

// Replaced as a whole on each change, so that a delivery walks a list of its own
// without holding the lock.
using SubscriptionList = std::vector<Subscription>;
using SubscriptionListPtr = std::shared_ptr<const SubscriptionList>;

// Holds the state behind the free functions below. Its public operations lock mMutex, which is not
// recursive, so they must not call one another.
class Registry {
 public:
  static Registry& Instance() {
    // Never destroyed: stations may be disposed of while the process exits.
    static Registry* registry = new Registry;
    return *registry;
  }

  utility::ImmutableString Register() {
    std::lock_guard<std::mutex> hold(mMutex);
    const std::string name = "morva.station." + std::to_string(mNextStation++);
    utility::ImmutableString station = utility::ImmutableString::Create(name);
    // A new station gets an empty list, not a null one: null from Subscribers means that the
    // station does not exist.
    mStations.emplace(station, std::make_shared<const SubscriptionList>());
    return station;
  }

  void Dispose(const utility::ImmutableString& station) {
    std::lock_guard<std::mutex> hold(mMutex);
    auto found = mStations.find(station);
    if (found == mStations.end()) return;
    for (const Subscription& subscription : *found->second) {
      // Erasing the station does not reach deliveries that already hold the list; the flag makes
      // them skip the subscribers they have not come to yet.
      subscription.active->store(false, std::memory_order_release);
      mSubscriptionStation.erase(subscription.id);
    }
    mStations.erase(found);
  }

  // Returns 0 for an empty function or an unknown station. Real ids start at 1, so 0 never names a
  // subscription.
  std::uint64_t Subscribe(const utility::ImmutableString& station, const Subscriber& subscriber) {
    if (subscriber.empty()) return 0;
    std::lock_guard<std::mutex> hold(mMutex);
    auto found = mStations.find(station);
    if (found == mStations.end()) return 0;
    auto list = std::make_shared<SubscriptionList>(*found->second);
    const std::uint64_t id = mNextSubscription++;
    list->push_back(Subscription{id, subscriber, std::make_shared<std::atomic<bool>>(true)});
    // Recorded before the new list is installed: if this throws, the station still has its old
    // list and the subscriber was never visible.
    mSubscriptionStation.emplace(id, station);
    found->second = std::move(list);
    return id;
  }

  void Unsubscribe(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(mMutex);
    auto station = mSubscriptionStation.find(id);
    if (station == mSubscriptionStation.end()) return;
    // Looked up before the erase below, which destroys the station name that this reads.
    auto found = mStations.find(station->second);
    mSubscriptionStation.erase(station);
    if (found == mStations.end()) return;
    auto list = std::make_shared<SubscriptionList>();
    list->reserve(found->second->size());
    for (const Subscription& subscription : *found->second) {
      if (subscription.id == id) {
        // Clearing the flag through the old list is enough, as the copies in other lists point to
        // the same flag. A call that has already passed the check still runs.
        subscription.active->store(false, std::memory_order_release);
      } else {
        list->push_back(subscription);
      }
    }
    found->second = std::move(list);
  }

  // The station's subscribers as they are now; null when there is no such station.
  SubscriptionListPtr Subscribers(const utility::ImmutableString& station) {
    std::lock_guard<std::mutex> hold(mMutex);
    auto found = mStations.find(station);
    return found == mStations.end() ? nullptr : found->second;
  }

 private:
  Registry() = default;

  std::mutex mMutex;
  std::map<utility::ImmutableString, SubscriptionListPtr> mStations;
  // Maps an id to its station, so that Unsubscribe needs only the id. Entries are added and
  // removed together with the subscriptions in mStations.
  std::unordered_map<std::uint64_t, utility::ImmutableString> mSubscriptionStation;
  std::uint64_t mNextStation = 1;
  std::uint64_t mNextSubscription = 1;
};

bool IsActive(const Subscription& subscription) {
  return subscription.active->load(std::memory_order_acquire);
}

}  // namespace

utility::ImmutableString RegisterUniqueStation() { return Registry::Instance().Register(); }

void DisposeStation(const utility::ImmutableString& station) { Registry::Instance().Dispose(station); }

std::uint64_t Subscribe(const utility::ImmutableString& station, const Subscriber& subscriber) {
  return Registry::Instance().Subscribe(station, subscriber);
}

void Unsubscribe(std::uint64_t subscription) { Registry::Instance().Unsubscribe(subscription); }

// A subscriber that throws does not keep the later ones from getting the message. The first
// exception is rethrown after the walk and later ones are dropped. An unknown station is ignored.
void BroadcastMessage(const utility::ImmutableString& station, const Message& message) {
  const SubscriptionListPtr subscribers = Registry::Instance().Subscribers(station);
  if (!subscribers) return;
  std::exception_ptr firstFailure;
  for (const Subscription& subscription : *subscribers) {
    if (!IsActive(subscription)) continue;
    try {
      subscription.function(message);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

namespace detail {

bool StationExists(const utility::ImmutableString& station) {
  return Registry::Instance().Subscribers(station) != nullptr;
}

// Ended subscriptions are passed over, so the first one still active gets the message. Unlike in a
// broadcast, its exception goes straight to the caller.
void DeliverToFirstSubscriber(const utility::ImmutableString& station, const Message& message) {
  const SubscriptionListPtr subscribers = Registry::Instance().Subscribers(station);
  if (!subscribers) return;
  for (const Subscription& subscription : *subscribers) {
    if (!IsActive(subscription)) continue;
    subscription.function(message);
    return;
  }
}

}  // namespace detail
}  // namespace morva::messaging
