// Any bytes as the header lines a caller adds: splitting them into fields must never
// crash, a call applies all of its lines or none, and no field can carry a line break.
#include <winhttp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "RequestHeaders.h"

namespace {

bool SameFields(const std::vector<winhttp::HeaderField>& inLeft,
                const std::vector<winhttp::HeaderField>& inRight) {
  if (inLeft.size() != inRight.size()) return false;
  for (std::size_t i = 0; i < inLeft.size(); ++i) {
    if (inLeft[i].name != inRight[i].name || inLeft[i].value != inRight[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr DWORD kModifiers[] = {WINHTTP_ADDREQ_FLAG_ADD, WINHTTP_ADDREQ_FLAG_REPLACE,
                                         WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE, 0};
  winhttp::HeaderList list;
  // Calls are separated by NUL; the first byte of each picks its modifiers.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    std::string_view call = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (call.empty()) continue;
    const DWORD modifiers = kModifiers[static_cast<unsigned char>(call[0]) % 4];
    call.remove_prefix(1);

    const std::vector<winhttp::HeaderField> before = list.Fields();
    if (list.Apply(call, modifiers) != ERROR_SUCCESS && !SameFields(before, list.Fields())) std::abort();
    for (const winhttp::HeaderField& field : list.Fields()) {
      if (field.name.empty() ||
          field.name.find_first_of(std::string_view("\r\n\0: \t", 6)) != std::string::npos)
        std::abort();
      if (field.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
      if (!field.value.empty() && (field.value.front() == ' ' || field.value.back() == ' ')) std::abort();
      if (!list.Contains(field.name)) std::abort();
    }
  }
  return 0;
}
