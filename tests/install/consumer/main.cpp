// Uses the installed headers and libraries the way a host does.
#include <keln/keln.h>

#include <cstdio>
#include <cstring>

int main() {
  const auto name = morva::utility::ImmutableString::Create("content-type");
  if (std::strcmp(keln::kHEADER_CONTENT_TYPE.Text(), "CONTENT-TYPE") != 0) return 1;
  if (name == keln::kHEADER_CONTENT_TYPE) return 2;  // another case, another string
  if (morva::utility::ImmutableString::Create("CONTENT-TYPE") != keln::kHEADER_CONTENT_TYPE) return 3;
  std::puts("consumer: ok");
  return 0;
}
