// Raw bytes into the form parsers (url-encoded and multipart/form-data), each run with a
// small budget and without one: the bounded run keeps to its budget and stores a part of
// what the unbounded run stores, all of it when the budget was not exceeded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pion/http/parser.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void Check(bool condition) {
  if (!condition) std::abort();
}

Fields Sorted(const pion::ihash_multimap& dict) {
  Fields out(dict.begin(), dict.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t BytesOf(const Fields& fields) {
  std::size_t bytes = 0;
  for (const auto& field : fields) bytes += field.first.size() + field.second.size();
  return bytes;
}

// What the same parse stores without a bound and with the given one.
template <typename Parse>
void CheckBounded(const Parse& parse, std::size_t max_fields, std::size_t max_bytes) {
  pion::ihash_multimap all;
  pion::http::form_budget unbounded;
  const bool all_ok = parse(all, unbounded);
  Check(!unbounded.exceeded());

  pion::ihash_multimap some;
  pion::http::form_budget budget(max_fields, max_bytes);
  const bool some_ok = parse(some, budget);
  const Fields kept = Sorted(some);
  const Fields every = Sorted(all);
  Check(kept.size() <= max_fields);
  Check(BytesOf(kept) <= max_bytes);
  if (budget.exceeded()) {
    Check(!some_ok);
    Check(std::includes(every.begin(), every.end(), kept.begin(), kept.end()));
  } else {
    Check(some_ok == all_ok);
    Check(kept == every);
  }
}

bool Contains(const char* data, std::size_t size, const std::string& part) {
  return std::search(data, data + size, part.begin(), part.end()) != data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t max_fields = bytes[0] % 16;
  const std::size_t max_bytes = static_cast<std::size_t>(bytes[1]) * 4;
  const std::size_t boundary_size = std::min<std::size_t>(bytes[2] % 16, size - 3);
  const char* data = reinterpret_cast<const char*>(bytes) + 3;
  const std::size_t rest = size - 3;

  CheckBounded(
      [&](pion::ihash_multimap& dict, pion::http::form_budget& budget) {
        return pion::http::parser::parse_url_encoded(dict, data, rest, budget);
      },
      max_fields, max_bytes);
  {
    pion::ihash_multimap dict;
    pion::http::parser::parse_url_encoded(dict, data, rest);
    for (const auto& field : dict) Check(!field.first.empty());
  }

  // A query and a body share one budget.
  const std::size_t split = rest / 2;
  CheckBounded(
      [&](pion::ihash_multimap& dict, pion::http::form_budget& budget) {
        return pion::http::parser::parse_url_encoded(dict, data, split, budget) &&
               pion::http::parser::parse_url_encoded(dict, data + split, rest - split, budget);
      },
      max_fields, max_bytes);

  // The boundary is the front of the data, so that delimiters in the rest can match it.
  const std::string type = "multipart/form-data; boundary=" + std::string(data, boundary_size);
  CheckBounded(
      [&](pion::ihash_multimap& dict, pion::http::form_budget& budget) {
        return pion::http::parser::parse_multipart_form_data(dict, type, data, rest, budget);
      },
      max_fields, max_bytes);
  {
    pion::ihash_multimap dict;
    pion::http::parser::parse_multipart_form_data(dict, type, data, rest);
    // Multipart names and values are raw bytes of the body.
    for (const auto& field : dict) {
      Check(Contains(data, rest, field.first));
      Check(Contains(data, rest, field.second));
    }
  }
  return 0;
}
