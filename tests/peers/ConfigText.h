// Configuration files of peers written from a template with named places.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace peers {

// Replaces every "{name}" of the template by its value.
inline std::string FillTemplate(std::string inTemplate,
                                const std::vector<std::pair<std::string, std::string>>& inValues) {
  for (const auto& [name, value] : inValues) {
    const std::string place = "{" + name + "}";
    for (std::size_t at = inTemplate.find(place); at != std::string::npos; at = inTemplate.find(place, at)) {
      inTemplate.replace(at, place.size(), value);
      at += value.size();
    }
  }
  return inTemplate;
}

}  // namespace peers
