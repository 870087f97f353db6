/*
 * Checks the values sent in the request ID header and what is done with the values that come back.
 * A sent value carries the request's GUID, and an echo that names a different request is
 * recognised by the GUID inside it. The fixture pairs one GUID with the value sent for it and
 * records the log. Its tests hand a prepared header map to the validation, which changes the map
 * in place and may log.
 */
#include <gtest/gtest.h>

#include <string>

#include "keln/Client.h"
#include "keln/RequestID.h"
#include "keln/Vocabulary.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/TraceRecorder.h"

namespace keln::http {
namespace {

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

std::string GuidText(const Guid& id) { return morva::ToNarrowString(id.AsUTF8String()); }

TEST(RequestID, ValuesNameTheRequestTheProcessAndARunningNumber) {
  const Guid id = Guid::CreateUnique();
  const std::string first = MakeRequestIDHeaderValue(id).ToNarrowString();
  const std::string second = MakeRequestIDHeaderValue(id).ToNarrowString();
  // The head is compared before the number is read, so that substr starts exactly at the digits
  // that stol takes.
  const std::string head = "keln-" + GuidText(id) + "-" + GuidText(GetProcessUniqueID()) + "-";
  ASSERT_EQ(first.compare(0, head.size(), head), 0) << first;
  ASSERT_EQ(second.compare(0, head.size(), head), 0) << second;
  // The number grows by one per value made, even for the same GUID, so no other value may be made
  // between the two calls.
  EXPECT_EQ(std::stol(second.substr(head.size())), std::stol(first.substr(head.size())) + 1);
}

TEST(RequestID, WrongOnlyForValuesThatNameAnotherRequest) {
  const Guid id = Guid::CreateUnique();
  const Guid other = Guid::CreateUnique();
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string value;
    bool wrong;
  } cases[] = {
      {MakeRequestIDHeaderValue(id).ToNarrowString(), false},
      {MakeRequestIDHeaderValue(other).ToNarrowString(), true},
      {"other-" + GuidText(other), false},
      {"keln-" + zero + "-rest", false},
      {"keln-" + GuidText(other).substr(0, 20), false},  // too short to name a GUID
      {"keln", false},
      {"", false},
      {"keln?" + GuidText(other), true},  // the separator's place is not looked at
  };
  for (const Case& c : cases) EXPECT_EQ(RequestIDHeaderIsWrong(S(c.value), id), c.wrong) << c.value;
}

class ValidateTest : public ::testing::Test {
 protected:
  std::vector<std::string> Echoes(const HeaderMap& headers) {
    std::vector<std::string> values;
    const auto range = headers.equal_range(kHEADER_XREQUEST_ID);
    for (auto entry = range.first; entry != range.second; ++entry)
      values.push_back(entry->second.ToNarrowString());
    return values;
  }
  // mID is declared first because members are initialised in order of declaration and mSent is
  // built from it.
  const Guid mID = Guid::CreateUnique();
  const ImmutableString mSent = MakeRequestIDHeaderValue(mID);
  test::LogRecorder mLogs;
};

TEST_F(ValidateTest, AMissingEchoIsFilledIn) {
  HeaderMap headers;
  ValidateRequestIDHeaderAndFixIfPossible(headers, mSent, mID);
  EXPECT_EQ(Echoes(headers), std::vector<std::string>{mSent.ToNarrowString()});
  EXPECT_TRUE(mLogs.Records().empty());
}

TEST_F(ValidateTest, AnEqualEchoLeavesEverythingAlone) {
  HeaderMap headers;
  headers.emplace(kHEADER_XREQUEST_ID, mSent);
  // One matching value is enough: the second, different one is neither removed nor logged.
  headers.emplace(kHEADER_XREQUEST_ID, S("another"));
  ValidateRequestIDHeaderAndFixIfPossible(headers, mSent, mID);
  EXPECT_EQ(Echoes(headers), (std::vector<std::string>{mSent.ToNarrowString(), "another"}));
  EXPECT_TRUE(mLogs.Records().empty());
}

TEST_F(ValidateTest, AListEchoIsCutBackToTheSentValue) {
  HeaderMap headers;
  // Cut at the comma, the list gives the sent value, so that value replaces the whole echo. The
  // second header goes too, leaving one entry and no log record.
  headers.emplace(kHEADER_XREQUEST_ID, S(mSent.ToNarrowString() + "," + mSent.ToNarrowString()));
  headers.emplace(kHEADER_XREQUEST_ID, S("second"));
  ValidateRequestIDHeaderAndFixIfPossible(headers, mSent, mID);
  EXPECT_EQ(Echoes(headers), std::vector<std::string>{mSent.ToNarrowString()});
  EXPECT_TRUE(mLogs.Records().empty());
}

TEST_F(ValidateTest, AMismatchIsLoggedOnceAndKept) {
  test::TraceRecorder traces("keln::HTTP:4");
  HeaderMap headers;
  // Cut at the comma, this gives "foreign", which is not the sent value. The header therefore
  // keeps its full text, and the cut text is only reported as corrected.
  headers.emplace(kHEADER_XREQUEST_ID, S("foreign, list"));
  ValidateRequestIDHeaderAndFixIfPossible(headers, mSent, mID);
  EXPECT_EQ(Echoes(headers), std::vector<std::string>{"foreign, list"});
  const auto records = mLogs.WithMessage("Mismatched HTTP response");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0]->category, "keln::HTTP");
  EXPECT_EQ(records[0]->level, 4);
  const char* names[] = {"requestID", "expected", "received", "corrected"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(records[0]->fields[i].name, names[i]);
  EXPECT_EQ(traces.CountEndingWith("Mismatched HTTP response, requestID: \"" + GuidText(mID) +
                                   "\", expected: \"" + mSent.ToNarrowString() +
                                   "\", received: \"foreign, list\", corrected: \"foreign\"\r\n"),
            1u);
}

}  // namespace
}  // namespace keln::http
