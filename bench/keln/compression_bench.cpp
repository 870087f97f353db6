// 1 MiB payloads through keln's compression against zlib's one-shot calls.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "keln/Payloads.h"
#include "support/RatioReporter.h"

namespace {

// Builds its inputs once, as constants initialised before main, so the timed loops don't pay for
// making them. The constants depend on their order of definition: the generated bytes feed the
// payload and zlib's compressed copy, and the payload feeds keln's compressed copy. Moving one
// above its source would read an object not yet built.
constexpr std::size_t kSize = 1 << 20;

// Text-like bytes: compressible, but not trivially.
std::vector<unsigned char> MakeBytes() {
  std::vector<unsigned char> bytes(kSize);
  // The fixed seed gives the same bytes in every run, so results from separate runs can be
  // compared.
  std::mt19937 random(11);
  const char words[][8] = {"GET ", "value", "header", "json", "{\"id\":", "1234", "true,", "\r\n"};
  std::size_t i = 0;
  while (i < kSize) {
    // The inner bound cuts the last word short when it would run past the end.
    for (const char* c = words[random() % 8]; *c && i < kSize; ++c)
      bytes[i++] = static_cast<unsigned char>(*c);
  }
  return bytes;
}

const std::vector<unsigned char> kBytes = MakeBytes();

keln::PayloadPtr Payload() {
  auto payload = morva::allocator::RecycledMemory::Create(kSize);
  std::copy(kBytes.begin(), kBytes.end(), payload->data);
  return payload;
}

const keln::PayloadPtr kPayload = Payload();
const keln::PayloadPtr kCompressed = keln::http::CompressPayload(kPayload);

std::vector<unsigned char> ZlibCompressed() {
  uLongf length = compressBound(kSize);
  std::vector<unsigned char> out(length);
  // length goes in as the buffer's capacity and comes back as the compressed size, which the
  // resize then trims to.
  compress2(out.data(), &length, kBytes.data(), kSize, Z_DEFAULT_COMPRESSION);
  out.resize(length);
  return out;
}

const std::vector<unsigned char> kZlibCompressed = ZlibCompressed();

void BM_Ours_Compress1MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keln::http::CompressPayload(kPayload));
  state.SetItemsProcessed(state.iterations());
  // Counts uncompressed bytes, as the decompression benchmarks do, so rates in both directions
  // share one unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Reference_Compress1MiB(benchmark::State& state) {
  std::vector<unsigned char> out(compressBound(kSize));
  for (auto _ : state) {
    // Set anew each pass, because compress2 overwrites the capacity with the size it produced.
    uLongf length = out.size();
    compress2(out.data(), &length, kBytes.data(), kSize, Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Ours_Decompress1MiB(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop, so letting go of each result is timed too; the zlib loop reuses
    // one buffer.
    keln::PayloadPtr result;
    benchmark::DoNotOptimize(
        keln::http::DecompressPayload(kCompressed, keln::kHTTPContentEncoding_Gzip, result));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Reference_Decompress1MiB(benchmark::State& state) {
  std::vector<unsigned char> out(kSize);
  for (auto _ : state) {
    uLongf length = out.size();
    // Reads zlib's own output, while keln's benchmark reads what keln compressed.
    uncompress(out.data(), &length, kZlibCompressed.data(), kZlibCompressed.size());
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Ours_Compress1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_Compress1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Decompress1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_Decompress1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return keln::bench::RunWithRatios(argc, argv, "1 MiB payloads, keln / zlib compress2 and uncompress:");
}
