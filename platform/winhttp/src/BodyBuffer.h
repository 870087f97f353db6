// Response body bytes received and not yet read, in one ring that grows as far as the
// transfer's pause limit needs. One ring per request stays warm in the caches that both
// the I/O thread (filling it) and the reader (draining it) use; its size is counted for
// the layer's diagnostics.
#pragma once

#include <cstddef>
#include <memory>

namespace winhttp {

class BodyBuffer {
 public:
  // Once this much is buffered the transfer is paused; reading below half resumes it.
  static constexpr std::size_t kPauseLimit = 1024 * 1024;
  static constexpr std::size_t kResumeLevel = kPauseLimit / 2;
  // The most libcurl hands over in one piece (the transfer's receive buffer). A piece is
  // taken whole while the buffer is below its limit, so the ring never needs more than
  // the limit and one piece.
  static constexpr std::size_t kReceiveChunk = 128 * 1024;
  // The receive buffer of a transfer from a server not yet known for large bodies: a
  // request that waits holds little, and a large body takes few reads once one has
  // proved that the server sends them.
  static constexpr std::size_t kSmallReceiveChunk = 16 * 1024;
  static constexpr std::size_t kLargeBody = 1024 * 1024;
  static constexpr std::size_t kMemoryBound = kPauseLimit + kReceiveChunk;
  // A first ring only as large as a small body needs, and small enough for the allocator's
  // per-thread cache: larger blocks take its shared, locked path every time.
  static constexpr std::size_t kSmallestRing = 1024;

  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  void Append(const char* inData, std::size_t inLength);
  // Moves up to inLength bytes out; returns how many.
  std::size_t Take(char* outData, std::size_t inLength);
  std::size_t Size() const { return mSize; }
  // Drops the bytes and gives the memory back.
  void Clear();

 private:
  void Reserve(std::size_t inNeeded);

  std::unique_ptr<char[]> mRing;
  std::size_t mCapacity = 0;
  std::size_t mHead = 0;
  std::size_t mSize = 0;
};

}  // namespace winhttp
