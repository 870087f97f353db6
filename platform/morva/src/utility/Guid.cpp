#include "morva/utility/Guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

namespace morva::utility {
namespace {

constexpr std::size_t kTextLength = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsHyphenPosition(std::size_t position) noexcept {
  return position == 8 || position == 13 || position == 18 || position == 23;
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Text>
Text FormatGuid(const std::uint8_t* bytes) {
  using Unit = typename Text::value_type;
  Text text(kTextLength, '-');
  Unit* out = &text[0];  // every request's id is formatted, so straight through a pointer
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // over the hyphens
    *out++ = static_cast<Unit>(kHexDigits[bytes[i] >> 4]);
    *out++ = static_cast<Unit>(kHexDigits[bytes[i] & 0x0F]);
  }
  return text;
}

void FillRandom(std::uint8_t* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Random bytes drawn from the system a batch at a time, per thread: one system call per
// identifier costs several times what the rest of making one does. Bytes are handed out
// once.
struct RandomBatch {
  std::uint8_t bytes[256];
  std::size_t used = sizeof bytes;
};
thread_local RandomBatch tRandomBatch;

// A child of fork starts with a copy of the forking thread's batch; it must not hand
// out the bytes that the parent will, so the child drops it (its other threads and
// their batches do not exist in the child).
void DropBatchInChild() noexcept { tRandomBatch.used = sizeof tRandomBatch.bytes; }

void TakeRandomBytes(std::uint8_t (&out)[16]) {
  static const int registered = pthread_atfork(nullptr, nullptr, DropBatchInChild);
  (void)registered;
  RandomBatch& batch = tRandomBatch;
  if (sizeof batch.bytes - batch.used < sizeof out) {
    FillRandom(batch.bytes, sizeof batch.bytes);
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes + batch.used, sizeof out);
  // Spent bytes are cleared so that no copy of them stays behind.
  std::memset(batch.bytes + batch.used, 0, sizeof out);
  batch.used += sizeof out;
}

}  // namespace

Guid Guid::CreateUnique() {
  std::uint8_t bytes[16];
  TakeRandomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  return Guid(bytes);
}

Guid Guid::StringToGUID(const char* text, std::size_t length) noexcept {
  if (!text || length != kTextLength) return Guid();
  std::uint8_t bytes[16];
  std::size_t position = 0;
  for (auto& byte : bytes) {
    if (IsHyphenPosition(position)) {
      if (text[position] != '-') return Guid();
      ++position;
    }
    const int high = HexValue(text[position]);
    const int low = HexValue(text[position + 1]);
    if (high < 0 || low < 0) return Guid();
    byte = static_cast<std::uint8_t>((high << 4) | low);
    position += 2;
  }
  return Guid(bytes);
}

Guid Guid::StringToGUID(const UTF8String& text) noexcept {
  return StringToGUID(reinterpret_cast<const char*>(text.data()), text.size());
}

UTF8String Guid::AsUTF8String() const { return FormatGuid<UTF8String>(mBytes); }

std::string Guid::AsString() const { return FormatGuid<std::string>(mBytes); }

bool Guid::IsZero() const noexcept {
  for (std::uint8_t byte : mBytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const Guid& guid) { return out << guid.AsString(); }

}  // namespace morva::utility
