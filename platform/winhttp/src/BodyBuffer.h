// Response body bytes received and not yet read, in fixed-size blocks whose memory is
// counted for the layer's diagnostics.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

namespace winhttp {

class BodyBuffer {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // A first block only as large as a small body needs.
  static constexpr std::size_t kSmallestBlock = 4 * 1024;
  // Once this much is buffered the transfer is paused; reading below half resumes it.
  static constexpr std::size_t kPauseLimit = 1024 * 1024;
  static constexpr std::size_t kResumeLevel = kPauseLimit / 2;
  // A chunk from libcurl is taken whole when the buffer is below the limit, so one
  // chunk (at most the transfer's receive buffer) may go past it, plus the partly used
  // blocks at both ends.
  static constexpr std::size_t kReceiveChunk = 128 * 1024;
  static constexpr std::size_t kMemoryBound = kPauseLimit + kReceiveChunk + 2 * kBlockSize;

  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  void Append(const char* inData, std::size_t inLength);
  // Moves up to inLength bytes out; returns how many.
  std::size_t Take(char* outData, std::size_t inLength);
  std::size_t Size() const { return mSize; }
  void Clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  void AddBlock(std::size_t inWanted);

  std::deque<Block> mBlocks;
  std::size_t mSize = 0;
};

}  // namespace winhttp
