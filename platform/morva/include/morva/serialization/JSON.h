#pragma once

#include <boost/any.hpp>

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::serialization {

// JSON text of a value: strings (UTF8String, std::string, const char*) quoted and
// escaped, integers of every width, float and double (non-finite ones as null), and
// booleans; an empty value or any other type gives null. The second argument asks for
// indented output, which only matters for compound values.
MORVA_API UTF8String GetJSONUTF8String(const boost::any& value, bool pretty);

}  // namespace morva::serialization
