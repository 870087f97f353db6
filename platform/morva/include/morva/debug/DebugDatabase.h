#pragma once

#include <map>
#include <mutex>
#include <string>

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::debug {

// Process-wide key/value settings for debugging and diagnostics. Thread-safe.
// Initial entries come from the environment variable MORVA_DEBUG_DB: "key=value"
// pairs separated by ";" (a pair without "=" is ignored; the value may be empty).
class MORVA_API DebugDatabase {
 public:
  static DebugDatabase& Instance();

  UTF8String GetEntry(const UTF8String& key, const UTF8String& defaultValue) const;
  UTF8String GetEntry(const char* key, const char* defaultValue) const;
  bool HasEntry(const char* key) const;
  void SetEntry(const UTF8String& key, const UTF8String& value);
  void SetEntry(const char* key, const char* value);
  void RemoveEntry(const UTF8String& key);
  void RemoveEntry(const char* key);

 private:
  DebugDatabase();

  mutable std::mutex mMutex;
  std::map<std::string, std::string> mEntries;
};

}  // namespace morva::debug
