// A directory made for one test and removed with everything in it afterwards.
#pragma once

#include <string>

namespace peers {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return mPath; }
  std::string File(const std::string& inName) const { return mPath + "/" + inName; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& inName, const std::string& inContent) const;

 private:
  std::string mPath;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for programs that cannot be told to
// pick one themselves.
unsigned short FreeLoopbackPort();
// The same for a UDP port.
unsigned short FreeLoopbackUdpPort();

}  // namespace peers
