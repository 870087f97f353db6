#pragma once

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::config {

// The identity of the host application, set by the host at start-up. Until the name
// is set IsClientNameInitialized is false; a text not yet set is empty. May be read
// from any thread.
MORVA_API UTF16String GetClientName();
MORVA_API UTF16String GetClientVersion();
MORVA_API UTF16String GetClientBuildNumber();
MORVA_API UTF16String GetClientPlatform();
MORVA_API bool IsClientNameInitialized();

MORVA_API void SetClientName(const UTF16String& name);
MORVA_API void SetClientVersion(const UTF16String& version);
MORVA_API void SetClientBuildNumber(const UTF16String& build);
MORVA_API void SetClientPlatform(const UTF16String& platform);
// Back to the state before any setter ran; for tests.
MORVA_API void ResetClientIdentity();

}  // namespace morva::config
