// nginx on 127.0.0.1 serving the files of a directory, with keep-alive and sendfile.
#pragma once

#include <memory>
#include <string>

#include "PeerProcess.h"
#include "TempDir.h"

namespace peers {

class NginxPeer {
 public:
  explicit NginxPeer(const std::string& inRootDirectory, int inWorkers = 2);

  unsigned short Port() const { return mPort; }
  std::string Url(const std::string& inPath) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + inPath;
  }

 private:
  TempDir mDir;
  std::unique_ptr<PeerProcess> mProcess;
  unsigned short mPort = 0;
};

}  // namespace peers
