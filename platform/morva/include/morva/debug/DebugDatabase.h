#pragma once

#include <map>
#include <mutex>
#include <string>

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::debug {

// Process-wide key/value settings for debugging and diagnostics. Thread-safe.
// Initial entries come from the environment variable MORVA_DEBUG_DB: "key=value"
// pairs separated by ";" (the key runs to the first "="; a pair without "=" or with an
// empty key is ignored; the value may be empty; the last pair of a key counts).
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

  bool Lookup(const std::string& key, std::string& value) const;
  void Store(std::string key, std::string value);
  void Erase(const std::string& key);

  mutable std::mutex mMutex;
  std::map<std::string, std::string> mEntries;
};

}  // namespace morva::debug
