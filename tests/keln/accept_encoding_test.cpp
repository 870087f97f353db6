// What a request's Accept-Encoding fields say of gzip, and the Vary that the answer gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <pion/http/response.hpp>
#include <string>
#include <utility>
#include <vector>

#include "server/AcceptEncoding.h"
#include "server/ResponseHeaders.h"

namespace keln::http::server {
namespace {

TEST(GzipAcceptance, FieldsWeightsAndMalformedValues) {
  struct Case {
    std::vector<std::string> fields;
    bool accepted;
  } cases[] = {
      // No field: any coding will do. An empty one: none is wanted.
      {{}, true},
      {{""}, false},
      {{" , ,"}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"deflate, gzip, br, zstd"}, true},
      {{",, gzip ,"}, true},
      {{"\tgzip\t;\tq=0.5"}, true},
      {{"gzip;"}, true},
      {{"identity"}, false},
      {{"br"}, false},
      {{"deflate, br"}, false},
      {{"identity;q=0"}, false},
      // Weights.
      {{"gzip;q=0"}, false},
      {{"gzip; Q=0.000"}, false},
      {{"gzip;q=0."}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=1"}, true},
      {{"gzip;q=1."}, true},
      {{"gzip;q=1.000"}, true},
      {{"deflate;q=0.5, gzip;q=0.4"}, true},
      // Weights that cannot be read refuse the coding.
      {{"gzip;q=1.001"}, false},
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=2"}, false},
      {{"gzip;q=-1"}, false},
      {{"gzip;q="}, false},
      {{"gzip;q=.5"}, false},
      {{"gzip;q=0.0001"}, false},
      {{"gzip;q=0.5x"}, false},
      {{"gzip;q = 0.5"}, false},
      {{"gzip;q=0.5;q=1"}, false},
      {{"gzip;level=9"}, false},
      {{"gzip;q=\"0,5\""}, false},
      // Names that are no token name no coding.
      {{"gzip q=1"}, false},
      {{"g\"zip\""}, false},
      {{"gz ip"}, false},
      // The wildcard stands for codings not listed.
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"br, *;q=0.1"}, true},
      {{"gzip;q=0, *"}, false},
      {{"*;q=0, gzip"}, true},
      {{"identity;q=0, *"}, true},
      // x-gzip is gzip; the exact name decides when both are listed.
      {{"x-gzip"}, true},
      {{"X-GZIP;q=0"}, false},
      {{"x-gzip, gzip;q=0"}, false},
      {{"gzip, x-gzip;q=0"}, true},
      {{"x-gzip;q=0, *"}, false},
      // Several fields are one list; of two entries for gzip the lower weight counts.
      {{"br", "gzip"}, true},
      {{"", "gzip"}, true},
      {{"identity", ""}, false},
      {{"gzip", "gzip;q=0"}, false},
      {{"gzip;q=0", "gzip;q=1"}, false},
      {{"br", "*"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& field : c.fields) shown += "[" + field + "]";
    SCOPED_TRACE(shown);
    GzipAcceptance acceptance;
    for (const std::string& field : c.fields) acceptance.AddField(field);
    EXPECT_EQ(acceptance.Accepted(), c.accepted);

    pion::http::request request;
    for (const std::string& field : c.fields)
      request.add_header(field.size() % 2 ? "ACCEPT-encoding" : "Accept-Encoding", field);
    request.add_header("Accept", "gzip");  // another field, never read
    EXPECT_EQ(AcceptsGzip(request), c.accepted);
  }
}

TEST(VaryOnAcceptEncoding, AddedOrMergedIntoTheServicesOwnVary) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;  // as the service set them
    std::vector<std::string> vary;                             // every Vary value afterwards, sorted
  } cases[] = {
      {{}, {"Accept-Encoding"}},
      {{{"X-Other", "1"}}, {"Accept-Encoding"}},
      {{{"Vary", "Origin"}}, {"Origin, Accept-Encoding"}},
      {{{"VARY", "Origin, Cookie"}}, {"Origin, Cookie, Accept-Encoding"}},
      {{{"Vary", "accept-encoding"}}, {"accept-encoding"}},
      {{{"Vary", "Origin ,\tAccept-Encoding "}}, {"Origin ,\tAccept-Encoding "}},
      {{{"Vary", "*"}}, {"*"}},
      {{{"Vary", "Origin, *"}}, {"Origin, *"}},
      {{{"Vary", ""}}, {"Accept-Encoding"}},
      {{{"Vary", " , "}}, {"Accept-Encoding"}},
      {{{"Vary", "Accept-Encodings"}}, {"Accept-Encodings, Accept-Encoding"}},
      {{{"Vary", "Origin"}, {"vary", "Accept-Encoding"}}, {"Accept-Encoding", "Origin"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& header : c.headers) shown += "[" + header.first + ": " + header.second + "]";
    SCOPED_TRACE(shown);
    pion::http::response response;
    for (const auto& header : c.headers) response.add_header(header.first, header.second);
    AddVaryOnAcceptEncoding(response);
    std::vector<std::string> vary;
    const auto fields = response.get_headers().equal_range("vary");
    for (auto field = fields.first; field != fields.second; ++field) vary.push_back(field->second);
    std::sort(vary.begin(), vary.end());
    EXPECT_EQ(vary, c.vary);
  }

  // Two Vary fields of the service's, neither naming it: it is added to one of them.
  pion::http::response response;
  response.add_header("Vary", "Origin");
  response.add_header("Vary", "Cookie");
  AddVaryOnAcceptEncoding(response);
  EXPECT_EQ(response.get_headers().count("Vary"), 2u);
  int naming = 0;
  const auto fields = response.get_headers().equal_range("Vary");
  for (auto field = fields.first; field != fields.second; ++field)
    naming += VaryCoversAcceptEncoding(field->second);
  EXPECT_EQ(naming, 1);
}

}  // namespace
}  // namespace keln::http::server
