// A multipart form of 100 fields built by keln against the same bytes built with
// std::string appends.
#include <benchmark/benchmark.h>

#include <string>

#include "keln/Payloads.h"
#include "support/RatioReporter.h"

namespace {

// Times turning one fixed list of fields into a multipart body, through ConvertFormToPayload and
// through plain appends. The list is filled once before main and both loops only read it, so
// building it is not measured. Field i is named field-i and holds 64 + i copies of one letter,
// cycling through the alphabet: field 27 is 91 bytes of 'b'.
keln::FormParts MakeFields() {
  keln::FormParts parts;
  for (int i = 0; i < 100; ++i) {
    parts.emplace_back(keln::ImmutableString::Create("field-" + std::to_string(i)),
                       morva::ToUTF8String(std::string(64 + i, static_cast<char>('a' + i % 26))));
  }
  return parts;
}

const keln::FormParts kFields = MakeFields();

std::string BuildWithAppends(const keln::FormParts& parts) {
  const std::string boundary = "----------------keln-boundary";
  // Nothing is reserved, so regrowing the string counts in the reference time.
  std::string body;
  for (const auto& [name, value] : parts) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body.append(name.Text(), name.Length());
    body += "\"\r\nContent-Type: text/plain; charset=\"utf-8\"";
    // An empty value gets no length header; the shortest one here has 64 bytes.
    if (!value.empty()) {
      body += "\r\nContent-Length: ";
      body += std::to_string(value.size());
    }
    body += "\r\n\r\n";
    body.append(reinterpret_cast<const char*>(value.data()), value.size());
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

void BM_Ours_HundredFieldForm(benchmark::State& state) {
  for (auto _ : state) {
    keln::HeaderMap headers;
    benchmark::DoNotOptimize(keln::http::ConvertFormToPayload(kFields, headers));
  }
  // One item is a whole form, not a field.
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_HundredFieldForm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BuildWithAppends(kFields));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ours_HundredFieldForm);
BENCHMARK(BM_Reference_HundredFieldForm);

}  // namespace

int main(int argc, char** argv) {
  return keln::bench::RunWithRatios(argc, argv,
                                    "A 100-field form, ConvertFormToPayload / std::string appends:");
}
