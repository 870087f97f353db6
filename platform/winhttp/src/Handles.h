// Handles: every HINTERNET names an object in one table, so that a stale or made-up
// handle is refused with an error instead of being followed. Values are never reused.
#pragma once

#include <winhttp.h>

#include <memory>

namespace winhttp {

enum class HandleKind { kSession, kConnect, kRequest };

class HandleObject {
 public:
  explicit HandleObject(HandleKind inKind) : mKind(inKind) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  HandleKind Kind() const { return mKind; }
  HINTERNET Handle() const { return mHandle; }

  // Called once the handle has left the table.
  virtual void OnClose() {}

 private:
  friend class HandleTable;
  const HandleKind mKind;
  HINTERNET mHandle = nullptr;
};

class HandleTable {
 public:
  // Enters the object and gives it its handle value.
  static HINTERNET Add(const std::shared_ptr<HandleObject>& inObject);
  static std::shared_ptr<HandleObject> Find(HINTERNET inHandle);
  static std::shared_ptr<HandleObject> Remove(HINTERNET inHandle);
};

// The object behind a handle when it is of the wanted kind; otherwise null, with the
// error for the caller's last error.
template <class T>
std::shared_ptr<T> FindHandle(HINTERNET inHandle, DWORD* outError) {
  std::shared_ptr<HandleObject> object = HandleTable::Find(inHandle);
  if (!object) {
    *outError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (object->Kind() != T::kKind) {
    *outError = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

}  // namespace winhttp
