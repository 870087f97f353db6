#pragma once

#include <boost/function.hpp>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace morva::threads {

// A task that holds a small function object in place: posting one needs no allocation
// of its own, where a Task copied into a queue clones what it holds once that is larger
// than its buffer. Larger objects, or ones that may throw when moved, go to the heap.
// Move-only; made from a function object explicitly, so that a call that passes a
// function object to Post keeps meaning the Task overload.
class InlineTask {
 public:
  static constexpr std::size_t kInlineSize = 48;

  InlineTask() noexcept = default;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineTask>>>
  explicit InlineTask(F&& function) {
    using Stored = std::decay_t<F>;
    if constexpr (FitsInPlace<Stored>()) {
      ::new (static_cast<void*>(mStorage)) Stored(std::forward<F>(function));
      mOps = &kInPlaceOps<Stored>;
    } else {
      Stored* held = new Stored(std::forward<F>(function));
      ::new (static_cast<void*>(mStorage)) Stored*(held);
      mOps = &kOnHeapOps<Stored>;
    }
  }

  InlineTask(InlineTask&& other) noexcept : mOps(other.mOps) {
    if (mOps != nullptr) {
      mOps->relocate(other.mStorage, mStorage);
      other.mOps = nullptr;
    }
  }

  InlineTask& operator=(InlineTask&& other) noexcept {
    if (this != &other) {
      Reset();
      if (other.mOps != nullptr) {
        other.mOps->relocate(other.mStorage, mStorage);
        mOps = other.mOps;
        other.mOps = nullptr;
      }
    }
    return *this;
  }

  InlineTask(const InlineTask&) = delete;
  InlineTask& operator=(const InlineTask&) = delete;
  ~InlineTask() { Reset(); }

  explicit operator bool() const noexcept { return mOps != nullptr; }

  // Runs the function object; an empty task does nothing.
  void operator()() {
    if (mOps != nullptr) mOps->invoke(mStorage);
  }

  // Destroys the function object and what it holds.
  void Reset() noexcept {
    if (mOps != nullptr) {
      const Ops* ops = mOps;
      mOps = nullptr;
      ops->destroy(mStorage);
    }
  }

 private:
  struct Ops {
    void (*invoke)(void* storage);
    // Moves the object from one storage to another and ends it in the first.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  // A Task's move is not declared noexcept, but it only hands over its heap pointer or
  // moves a small function object, and those that throw on a move do not occur: one
  // that did would end the process here rather than lose a task.
  template <class T>
  static constexpr bool MovesWithoutThrowing() {
    return std::is_nothrow_move_constructible_v<T> || std::is_same_v<T, boost::function<void()>>;
  }

  template <class T>
  static constexpr bool FitsInPlace() {
    return sizeof(T) <= kInlineSize && alignof(std::max_align_t) % alignof(T) == 0 &&
           MovesWithoutThrowing<T>();
  }

  template <class T>
  static T* InPlace(void* storage) noexcept {
    return std::launder(static_cast<T*>(storage));
  }

  template <class T>
  static inline constexpr Ops kInPlaceOps = {
      [](void* storage) { (*InPlace<T>(storage))(); },
      [](void* from, void* to) noexcept {
        T* source = InPlace<T>(from);
        ::new (to) T(std::move(*source));
        source->~T();
      },
      [](void* storage) noexcept { InPlace<T>(storage)->~T(); },
  };

  template <class T>
  static inline constexpr Ops kOnHeapOps = {
      [](void* storage) { (**InPlace<T*>(storage))(); },
      [](void* from, void* to) noexcept { ::new (to) T*(*InPlace<T*>(from)); },
      [](void* storage) noexcept { delete *InPlace<T*>(storage); },
  };

  alignas(std::max_align_t) unsigned char mStorage[kInlineSize];
  const Ops* mOps = nullptr;
};

}  // namespace morva::threads
