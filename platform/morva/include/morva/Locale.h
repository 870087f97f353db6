#pragma once

#include <locale>

#include "morva/Export.h"

namespace morva {

struct MORVA_API Locale {
  // The locale of the core library's text handling: the classic "C" locale, so that
  // case mapping and classification do not depend on the host's environment.
  static const std::locale& Default();
};

}  // namespace morva
