/*
 * Holds a process-wide table of string settings, filled from an environment variable when the
 * instance is first asked for and changeable afterwards. The public overloads turn keys and values
 * into narrow strings and pass them to Lookup, Store and Erase, which lock the mutex around their
 * access to the map. Later changes to the environment variable are not picked up.
 */
#include "morva/debug/DebugDatabase.h"

#include <cstdlib>
#include <string_view>

namespace morva::debug {
namespace {

constexpr const char* kDebugDatabaseEnvironmentVariable = "MORVA_DEBUG_DB";

std::string Narrow(const UTF8String& text) { return ToNarrowString(text); }
// Null becomes the empty string, so a null key and an empty key name the same entry.
std::string Narrow(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// "key=value" pairs separated by ";": the key runs to the first "=", the value may be
// empty or hold further "="; a pair without "=" or with an empty key is ignored, and
// the last pair of a key counts.
void ParseEntries(std::string_view text, std::map<std::string, std::string>& entries) {
  // For example, "a=1;b=x=y;=z;c;a=2" leaves a as "2" and b as "x=y", while "=z" and "c" are
  // dropped.
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    entries[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
  }
}

}  // namespace

DebugDatabase& DebugDatabase::Instance() {
  // Never destroyed: other libraries read it from their static destructors.
  static DebugDatabase* const instance = new DebugDatabase;
  return *instance;
}

DebugDatabase::DebugDatabase() {
  // Needs no lock here: the local static in Instance makes other threads wait until construction
  // is over.
  if (const char* text = std::getenv(kDebugDatabaseEnvironmentVariable)) ParseEntries(text, mEntries);
}

// The default comes back only for a missing key; an entry stored with an empty value yields that
// empty value.
UTF8String DebugDatabase::GetEntry(const UTF8String& key, const UTF8String& defaultValue) const {
  std::string value;
  return Lookup(Narrow(key), value) ? ToUTF8String(value) : defaultValue;
}

UTF8String DebugDatabase::GetEntry(const char* key, const char* defaultValue) const {
  std::string value;
  return ToUTF8String(Lookup(Narrow(key), value) ? value : Narrow(defaultValue));
}

bool DebugDatabase::HasEntry(const char* key) const {
  std::string value;
  return Lookup(Narrow(key), value);
}

void DebugDatabase::SetEntry(const UTF8String& key, const UTF8String& value) {
  Store(Narrow(key), Narrow(value));
}

void DebugDatabase::SetEntry(const char* key, const char* value) { Store(Narrow(key), Narrow(value)); }

void DebugDatabase::RemoveEntry(const UTF8String& key) { Erase(Narrow(key)); }

void DebugDatabase::RemoveEntry(const char* key) { Erase(Narrow(key)); }

// Copies the value out under the lock, so no reference into the map escapes; value is left
// untouched when the key is missing.
bool DebugDatabase::Lookup(const std::string& key, std::string& value) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mEntries.find(key);
  if (found == mEntries.end()) return false;
  value = found->second;
  return true;
}

void DebugDatabase::Store(std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries[std::move(key)] = std::move(value);
}

void DebugDatabase::Erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.erase(key);
}

}  // namespace morva::debug
