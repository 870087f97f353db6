/*
 * Pins the exact bytes of multipart forms built in two ways: as plain text in a ByteVector, and as
 * gzip data through a CompressedStream. On both paths AppendFormPart writes one part at a time and
 * CompleteForm adds the end delimiter and hands back a payload, while ConvertFormToPayload turns a
 * whole list of fields into a payload in one call and adds the content type. Expected bodies are
 * spelled out from the shared boundary constants, so a change in framing shows up as a byte
 * difference. Stream results are unpacked before they are compared.
 */
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "keln/Payloads.h"
#include "keln/Response.h"
#include "keln/Vocabulary.h"
#include "support/Printers.h"

namespace keln {
namespace {

const std::string kBoundary = "----------------keln-boundary";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;
// Two dashes, the 29 characters of the boundary, two more dashes and a line break make 35 bytes,
// the size the empty form is checked for.
const std::string kEnd = "--" + kBoundary + "--\r\n";

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }
UTF8String U(const std::string& text) { return morva::ToUTF8String(text); }

std::string Bytes(const PayloadPtr& payload) {
  // A null payload and one without data both read as empty text, so a missing result fails the
  // comparison instead of being dereferenced.
  if (!payload || !payload->data) return std::string();
  return std::string(reinterpret_cast<const char*>(payload->data), payload->size);
}

std::string TextPart(const std::string& name, const std::string& value) {
  std::string part = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                     "\"\r\nContent-Type: text/plain; charset=\"utf-8\"";
  // An empty value gets no Content-Length line at all, rather than a length of zero; for "v" the
  // line says 1.
  if (!value.empty()) part += "\r\nContent-Length: " + std::to_string(value.size());
  return part + "\r\n\r\n" + value + "\r\n";
}

FormParts Fields(std::initializer_list<std::pair<std::string, std::string>> fields) {
  FormParts parts;
  for (const auto& [name, value] : fields) parts.emplace_back(S(name), U(value));
  return parts;
}

TEST(Forms, TextPartsInOrderThenTheEnd) {
  HeaderMap headers;
  // The explicit length keeps the leading NUL. The value also holds a line break, dashes and a
  // byte that is not valid UTF-8, and all 7 bytes must come through unescaped, as must the quotes
  // in the field name.
  const std::string binary("\0\r\n--x\xff", 7);
  const PayloadPtr payload =
      http::ConvertFormToPayload(Fields({{"a", "1"}, {"empty", ""}, {"odd \"name\"", binary}}), headers);
  EXPECT_EQ(Bytes(payload),
            TextPart("a", "1") + TextPart("empty", "") + TextPart("odd \"name\"", binary) + kEnd);
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_CONTENT_TYPE), S(kFormType));
}

TEST(Forms, EmptyFormIsTheEndAloneAndStillTyped) {
  HeaderMap headers;
  const PayloadPtr payload = http::ConvertFormToPayload(FormParts(), headers);
  EXPECT_EQ(Bytes(payload), kEnd);
  EXPECT_EQ(payload->size, 35u);
  EXPECT_EQ(headers.count(kHEADER_CONTENT_TYPE), 1u);
}

TEST(Forms, ExistingContentTypeStaysAndTheFormTypeFollows) {
  HeaderMap headers;
  headers.emplace(kHEADER_CONTENT_TYPE, kHEADER_CONTENT_TYPE_APPLICATION_JSON);
  http::ConvertFormToPayload(Fields({{"a", "1"}}), headers);
  EXPECT_EQ(headers.count(kHEADER_CONTENT_TYPE), 2u);
  EXPECT_EQ(headers.find(kHEADER_CONTENT_TYPE)->second, kHEADER_CONTENT_TYPE_APPLICATION_JSON);
  // Both entries are in the map: find gives the JSON type that was added first, whereas
  // GetHeaderValue answers with the form type added after it.
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_CONTENT_TYPE), http::GetContentTypeForForm());
}

TEST(Forms, PayloadViewsTheVectorWithoutCopying) {
  auto form = std::make_shared<ByteVector>();
  http::AppendFormPart(*form, std::make_pair(S("k"), U("v")));
  const PayloadPtr payload = http::CompleteForm(form);
  // The vector's pointer is read after CompleteForm has appended the end delimiter, because that
  // append may move the storage.
  EXPECT_EQ(reinterpret_cast<const char*>(payload->data), form->data());
  EXPECT_EQ(Bytes(payload), TextPart("k", "v") + kEnd);
  // The typed pointer selects the vector overload of CompleteForm, which answers null when there
  // is no vector.
  std::shared_ptr<ByteVector> none;
  EXPECT_EQ(http::CompleteForm(none), nullptr);
}

TEST(Forms, PartsAppendedOneByOneMatchTheWholeForm) {
  ByteVector body;
  std::string expected;
  // The first round has an empty value and so no Content-Length; later rounds take the name and
  // the length through one, two and three digits. No end delimiter is expected, since CompleteForm
  // is not called.
  for (int i = 0; i < 200; ++i) {
    const std::string value(static_cast<std::size_t>(i), 'v');
    http::AppendFormPart(body, std::make_pair(S("f" + std::to_string(i)), U(value)));
    expected += TextPart("f" + std::to_string(i), value);
  }
  EXPECT_EQ(std::string(body.begin(), body.end()), expected);
}

// Unpacks a gzip payload back into text.
std::string Inflate(const PayloadPtr& payload) {
  PayloadPtr inflated;
  EXPECT_TRUE(http::DecompressPayload(payload, kHTTPContentEncoding_Gzip, inflated));
  return Bytes(inflated);
}

TEST(Forms, StreamPartsCarryNoContentLength) {
  auto stream = boost::make_shared<morva::utility::CompressedStream>();
  const std::string text = "hello";
  // Name, type and data are passed as pointers with their lengths: 1 for "t" and 10 for
  // "text/plain".
  ASSERT_TRUE(http::AppendFormPart(*stream, "t", 1, "text/plain", 10, text.data(), text.size()));
  auto bytes = morva::allocator::RecycledMemory::Create(3);
  std::copy_n("abc", 3, bytes->data);
  // This overload takes no content type and labels the part application/octet-stream.
  ASSERT_TRUE(http::AppendFormPart(*stream, S("bin"), PayloadPtr(bytes)));
  const PayloadPtr form = http::CompleteForm(stream);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(Inflate(form), "--" + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: " +
                               "text/plain\r\n\r\nhello\r\n" + "--" + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"bin\"\r\nContent-Type: " +
                               "application/octet-stream\r\n\r\nabc\r\n" + kEnd);
}

TEST(Forms, AStreamPartWithoutAPayloadHasNoData) {
  auto stream = boost::make_shared<morva::utility::CompressedStream>();
  // A null payload and a zero-byte one give the same part: its headers, the blank line, and the
  // line break that closes the empty data.
  ASSERT_TRUE(http::AppendFormPart(*stream, S("none"), PayloadPtr()));
  ASSERT_TRUE(
      http::AppendFormPart(*stream, S("empty"), PayloadPtr(morva::allocator::RecycledMemory::Create(0))));
  const PayloadPtr form = http::CompleteForm(stream);
  ASSERT_NE(form, nullptr);
  std::string expected;
  for (const char* name : {"none", "empty"}) {
    expected += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n";
  }
  EXPECT_EQ(Inflate(form), expected + kEnd);
}

TEST(Forms, FinishedStreamRefusesPartsWithoutADialog) {
  std::vector<std::string> dialogs;
  morva::debug::SetAssertDialogHandler([&](bool&, const morva::debug::AssertReport& report) {
    dialogs.push_back(report.expression);
    return false;
  });
  auto stream = boost::make_shared<morva::utility::CompressedStream>();
  // Taking the compressed data finishes the stream; from then on it refuses further pieces, and
  // CompleteForm has nothing to return.
  ASSERT_NE(stream->GetCompressedData(), nullptr);
  EXPECT_FALSE(http::AppendFormPart(*stream, "t", 1, "text/plain", 10, "x", 1));
  EXPECT_EQ(http::CompleteForm(stream), nullptr);
  // The failure came at the first piece, before the data: no check was reached.
  EXPECT_TRUE(dialogs.empty());
  morva::debug::SetAssertDialogHandler({});
}

TEST(Forms, CompressedStreamHeaders) {
  HeaderMap headers;
  http::UpdateHeadersForCompressedPayload(headers);
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_CONTENT_TYPE), S(kFormType));
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_CONTENT_ENCODING), kHEADERVALUE_GZIP);
}

}  // namespace
}  // namespace keln
