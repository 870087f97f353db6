// Configuration files of peers written from a template with named places.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "PeerProcess.h"
#include "TempDir.h"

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

// Starts a peer that must be told its port in its configuration: a port that was just
// free is taken, and another is tried when something grabbed it in between. The options
// are made for each port; the peer is up once it prints the ready line.
inline std::unique_ptr<PeerProcess> StartOnAFreePort(
    const std::string& inName, const std::function<PeerProcess::Options(unsigned short inPort)>& inOptions,
    const std::string& inReadyLine, unsigned short& outPort) {
  constexpr int kAttempts = 5;
  constexpr auto kStartTimeout = std::chrono::seconds(30);
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    auto process = std::make_unique<PeerProcess>(inOptions(port));
    try {
      process->WaitForLine(inReadyLine, kStartTimeout);
    } catch (const std::runtime_error& error) {
      failure = error.what();
      continue;
    }
    outPort = port;
    return process;
  }
  throw std::runtime_error(inName + " did not start: " + failure);
}

}  // namespace peers
