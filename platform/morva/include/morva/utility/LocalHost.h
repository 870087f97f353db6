#pragma once

#include "morva/Export.h"
#include "morva/utility/ImmutableString.h"

namespace morva::utility {

// The name of this machine (gethostname); the null string when it cannot be had.
MORVA_API ImmutableString GetLocalHostName();

}  // namespace morva::utility
