/*
 * Limits how many delayed requests run at once. RequestHasBeenDelayed either takes a slot and
 * starts the request or queues its id; the wrapped completion frees the slot, which goes to the
 * next waiting id or back to the pool. mMutex guards the slot count and the queue, and it is
 * released before a request is started. The read and write throttles share this machinery and
 * differ in which requests they delay.
 */
#include "keln/ThrottlingProcessors.h"

#include <morva/Locale.h>

#include <locale>
#include <utility>

#include "keln/Vocabulary.h"

namespace keln::http {
namespace {

using morva::threads::RecursiveMutexLock;

}  // namespace

// Compares just the first four characters, ignoring case, so "TRUE" and "true; x" both count as
// true, while a missing header is too short and gives false.
bool HeaderIsTrue(const HeaderMap& headers, const ImmutableString& name) {
  const ImmutableString value = GetHeaderValue(headers, name);
  if (value == kHEADERVALUE_TRUE) return true;
  const std::size_t length = kHEADERVALUE_TRUE.Length();
  if (value.Length() < length) return false;
  const std::locale& locale = morva::Locale::Default();
  for (std::size_t i = 0; i < length; ++i) {
    if (std::toupper(value.Text()[i], locale) != std::toupper(kHEADERVALUE_TRUE.Text()[i], locale))
      return false;
  }
  return true;
}

ThrottlingProcessorBase::ThrottlingProcessorBase(int maximum, const boost::shared_ptr<RequestProcessor>& next)
    : DelayingProcessorBase(next), mMaximum(maximum) {}

ThrottlingProcessorBase::~ThrottlingProcessorBase() = default;

void ThrottlingProcessorBase::RequestHasBeenDelayed(const Guid& id, const ImmutableString&) {
  bool start = false;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::ThrottlingProcessorBase::RequestHasBeenDelayed");
    if (mActive < mMaximum) {
      ++mActive;
      start = true;
    } else {
      mWaiting.PushBack(id);
    }
  }
  // Started outside the lock, since the processor below may answer on this thread. If the start
  // fails, the slot just taken must be released, or it would stay occupied for good.
  if (start && !ContinueDelayedRequest(id)) AsyncRequestCompleted();
}

CompletionCallback ThrottlingProcessorBase::MakeCompletionFunction(CompletionCallback callback) {
  // The captured pointer keeps the processor alive until the request completes. shared_from_this
  // needs an object owned by a shared_ptr, which Create provides.
  boost::shared_ptr<ThrottlingProcessorBase> self = shared_from_this();
  return [self, callback](const Guid& id, const boost::shared_ptr<Response>& response) {
    self->OnThrottledRequestDone(callback, id, response);
  };
}

void ThrottlingProcessorBase::OnThrottledRequestDone(const CompletionCallback& callback, const Guid& id,
                                                     const boost::shared_ptr<Response>& response) {
  // The slot is freed before the caller's callback runs, so a slow callback does not hold back the
  // waiting requests.
  AsyncRequestCompleted();
  CallCompletion(callback, id, response);
}

namespace {

// The slot releases that one thread owes a processor while it is already passing a slot
// on: a start that the processor below refuses is answered on the calling thread and
// ends at once, which would start the next waiting request from inside this one.
struct SlotRelease {
  const ThrottlingProcessorBase* processor;
  std::size_t owed;
  // Links to the release of another processor further up the same stack, so that stacked throttles
  // each find their own entry.
  SlotRelease* outer;
};
thread_local SlotRelease* tSlotReleases = nullptr;

}  // namespace

// The outermost call for this processor on this thread does the work; nested calls add to its owed
// count and return. With 1000 waiting requests that are all answered at once, the stack stays
// shallow.
void ThrottlingProcessorBase::AsyncRequestCompleted() {
  for (SlotRelease* release = tSlotReleases; release != nullptr; release = release->outer) {
    if (release->processor == this) {
      ++release->owed;  // the loop below this frame on the stack passes it on
      return;
    }
  }
  SlotRelease mine{this, 1, tSlotReleases};
  tSlotReleases = &mine;
  // Restores the outer entry even when an exception leaves the loop; otherwise the thread-local
  // pointer would refer to a dead stack frame.
  struct Leave {
    SlotRelease& release;
    ~Leave() { tSlotReleases = release.outer; }
  } leave{mine};
  // A backlog that the processor below refuses drains in this loop, not in a recursion
  // as deep as the backlog.
  while (mine.owed != 0) {
    // Lowered before the call, because PassSlotOn can raise owed again through a nested
    // completion.
    --mine.owed;
    PassSlotOn();
  }
}

void ThrottlingProcessorBase::PassSlotOn() {
  const char* const label = "keln::http::ThrottlingProcessorBase::AsyncRequestCompleted";
  mMutex.Lock(label);
  // A slot that is handed on leaves mActive unchanged: with both of 2 slots taken and one id
  // waiting, a completion starts that id and the count stays 2. An id that cannot be continued is
  // dropped and the next one tried.
  while (!mWaiting.Empty()) {
    const Guid next = mWaiting.Front();
    mWaiting.PopFront();
    mMutex.Unlock();
    if (ContinueDelayedRequest(next)) return;
    mMutex.Lock(label);
  }
  // Runs under the same hold that found the queue empty. Unlocking in between would let a request
  // queue itself behind a slot about to vanish, with possibly no completion left to start it.
  --mActive;
  mMutex.Unlock();
}

void ThrottlingProcessorBase::TryToCancelRequest(const Guid& id) {
  {
    RecursiveMutexLock hold(mMutex, "keln::http::ThrottlingProcessorBase::TryToCancelRequest");
    // Takes the id out of the queue first, so that a later free slot is not offered to a cancelled
    // request.
    mWaiting.Remove(id);
  }
  DelayingProcessorBase::TryToCancelRequest(id);
}

// ---- The two throttles

ThrottlingReadProcessor::ThrottlingReadProcessor(int maximum, const boost::shared_ptr<RequestProcessor>& next)
    : ThrottlingProcessorBase(maximum, next) {}
ThrottlingReadProcessor::~ThrottlingReadProcessor() = default;

boost::shared_ptr<ThrottlingReadProcessor> ThrottlingReadProcessor::Create(
    int maximum, const boost::shared_ptr<RequestProcessor>& next) {
  return boost::shared_ptr<ThrottlingReadProcessor>(new ThrottlingReadProcessor(maximum, next));
}

bool ThrottlingReadProcessor::ShouldDelayRequests() const { return false; }
bool ThrottlingReadProcessor::ShouldDelayReadRequests() const { return true; }
// Long polls stay open for long stretches and would use up the slots of ordinary reads, so they
// bypass the throttle.
bool ThrottlingReadProcessor::ShouldDelayReadRequestsWithHeaders(const HeaderMap& headers) const {
  return !HeaderIsTrue(headers, kHEADER_XLONGPOLL);
}

ThrottlingWriteProcessor::ThrottlingWriteProcessor(int maximum,
                                                   const boost::shared_ptr<RequestProcessor>& next)
    : ThrottlingProcessorBase(maximum, next) {}
ThrottlingWriteProcessor::~ThrottlingWriteProcessor() = default;

boost::shared_ptr<ThrottlingWriteProcessor> ThrottlingWriteProcessor::Create(
    int maximum, const boost::shared_ptr<RequestProcessor>& next) {
  return boost::shared_ptr<ThrottlingWriteProcessor>(new ThrottlingWriteProcessor(maximum, next));
}

bool ThrottlingWriteProcessor::ShouldDelayRequests() const { return false; }
bool ThrottlingWriteProcessor::ShouldDelayWriteRequests() const { return true; }

}  // namespace keln::http
