#pragma once

#include <morva/config/ClientIdentity.h>
#include <morva/utility/ImmutableString.h>

#include "Reporting.h"

namespace keln::win {
namespace {

// The User-Agent of every request: the client's name without spaces, "/version" and
// ".build" when there is a version, then " (platform)". The null string when the host
// has not named itself.
morva::utility::ImmutableString DetermineUserAgent() {
  if (!morva::config::IsClientNameInitialized()) {
    KELN_FAILED_CHECK_DIALOG("morva::config::IsClientNameInitialized()",
                             "VeskClient: Client name has not been initialized\r\n",
                             "keln::win::DetermineUserAgent", false);
  }
  if (!morva::config::IsClientNameInitialized()) return morva::utility::ImmutableString();
  morva::UTF16String text = morva::config::GetClientName();
  if (text.empty()) return morva::utility::ImmutableString();
  const morva::UTF16String version = morva::config::GetClientVersion();
  if (!version.empty()) {
    text += u'/';
    text += version;
    const morva::UTF16String build = morva::config::GetClientBuildNumber();
    if (!build.empty()) {
      text += u'.';
      text += build;
    }
  }
  morva::UTF16String agent;
  agent.reserve(text.size());
  for (char16_t c : text) {
    if (c != u' ') agent += c;
  }
  agent += u" (";
  agent += morva::config::GetClientPlatform();
  agent += u')';
  return morva::utility::ImmutableString::Create(agent);
}

}  // namespace
}  // namespace keln::win
