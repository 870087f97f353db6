#include "morva/config/Exception.h"

namespace morva::config {

// Out of line, so that the type's identity lives in this library alone and a catch
// in any module matches it.
tavi_exception::~tavi_exception() = default;

}  // namespace morva::config
