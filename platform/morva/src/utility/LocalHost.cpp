#include "morva/utility/LocalHost.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace morva::utility {

ImmutableString GetLocalHostName() {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof name) != 0) return ImmutableString();
  // A name that fills the buffer may come without its terminator.
  name[HOST_NAME_MAX] = '\0';
  return ImmutableString::Create(name, std::strlen(name));
}

}  // namespace morva::utility
