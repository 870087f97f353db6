/*
 * The default is the classic "C" locale, whatever std::locale::global has set.
 */
#include "morva/Locale.h"

namespace morva {

const std::locale& Locale::Default() { return std::locale::classic(); }

}  // namespace morva
