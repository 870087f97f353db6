/*
 * An exception that keeps its own copy of the message, so a temporary text may be passed, but
 * never null.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "morva/Export.h"

namespace morva::config {

// The core library's exception type.
class MORVA_API tavi_exception : public std::runtime_error {
 public:
  explicit tavi_exception(const std::string& message) : std::runtime_error(message) {}
  explicit tavi_exception(const char* message) : std::runtime_error(message) {}
  ~tavi_exception() override;
};

}  // namespace morva::config
