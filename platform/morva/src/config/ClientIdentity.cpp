/*
 * Keeps one process-wide record of the client's name, version, build number and platform. Simple
 * reads and writes go through Get and Set, which pick the field by a pointer to member. Each call
 * takes the one mutex for itself, so values read by separate calls can come from different
 * moments, for example from both sides of a reset.
 */
#include "morva/config/ClientIdentity.h"

#include <mutex>

namespace morva::config {
namespace {

struct ClientIdentity {
  std::mutex mutex;
  // Tells a name that was set, even to an empty string, from one never set or since reset.
  bool nameInitialized = false;  // the rest guarded by mutex
  UTF16String name;
  UTF16String version;
  UTF16String buildNumber;
  UTF16String platform;
};

ClientIdentity& Identity() {
  // Never destroyed: trace lines written while the process exits still ask for the name.
  static ClientIdentity* identity = new ClientIdentity;
  return *identity;
}

// The guard is destroyed only after the return value is built, so the field is read under the
// lock.
UTF16String Get(UTF16String ClientIdentity::*field) {
  ClientIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.mutex);
  return identity.*field;
}

void Set(UTF16String ClientIdentity::*field, const UTF16String& value) {
  ClientIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.mutex);
  identity.*field = value;
}

}  // namespace

UTF16String GetClientName() { return Get(&ClientIdentity::name); }
UTF16String GetClientVersion() { return Get(&ClientIdentity::version); }
UTF16String GetClientBuildNumber() { return Get(&ClientIdentity::buildNumber); }
UTF16String GetClientPlatform() { return Get(&ClientIdentity::platform); }

bool IsClientNameInitialized() {
  ClientIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.mutex);
  return identity.nameInitialized;
}

// Does not go through Set, because the flag has to change under the same lock as the name.
void SetClientName(const UTF16String& name) {
  ClientIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.mutex);
  identity.name = name;
  identity.nameInitialized = true;
}

void SetClientVersion(const UTF16String& version) { Set(&ClientIdentity::version, version); }
void SetClientBuildNumber(const UTF16String& build) { Set(&ClientIdentity::buildNumber, build); }
void SetClientPlatform(const UTF16String& platform) { Set(&ClientIdentity::platform, platform); }

void ResetClientIdentity() {
  ClientIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.mutex);
  identity.nameInitialized = false;
  identity.name.clear();
  identity.version.clear();
  identity.buildNumber.clear();
  identity.platform.clear();
}

}  // namespace morva::config
