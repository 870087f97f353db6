#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "win/RecentTexts.h"

namespace keln::win {
namespace {

ImmutableString Interned(const std::string& text) { return ImmutableString::Create(text); }

ImmutableString Through(RecentTexts& texts, const std::string& text) {
  return texts.Intern(text.data(), text.size());
}

// Far more texts than slots, so that many share a slot and evict one another.
std::vector<std::string> ManyTexts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 4 * static_cast<int>(RecentTexts::kSlots); ++i)
    texts.push_back("HEADER-" + std::to_string(i));
  return texts;
}

TEST(RecentTexts, GivesTheTextThatCreateGivesWhateverSharesItsSlot) {
  RecentTexts texts;
  const std::vector<std::string> all = ManyTexts();
  // Twice over, the second pass in reverse: every slot has been taken by other texts.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::string& text = pass == 0 ? all[k] : all[all.size() - 1 - k];
      SCOPED_TRACE(text);
      const ImmutableString got = Through(texts, text);
      EXPECT_EQ(got.ToNarrowString(), text);
      EXPECT_EQ(got, Interned(text));
      // A repeat straight after is the same entry.
      EXPECT_EQ(Through(texts, text), got);
    }
  }
}

TEST(RecentTexts, EdgeTextsMatchCreate) {
  RecentTexts texts;
  const std::string longest(RecentTexts::kLongestText, 'x');
  const std::string tooLong(RecentTexts::kLongestText + 1, 'x');
  const std::string cases[] = {
      "A", "a", std::string("NUL\0INSIDE", 10), "caf\xc3\xa9", "HTTP/1.1 200 OK", longest, tooLong, "A-"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Through(texts, text), Interned(text));
    EXPECT_EQ(Through(texts, text).ToNarrowString(), text);
  }
  EXPECT_TRUE(texts.Intern("", 0).IsNull());
  EXPECT_TRUE(texts.Intern("ignored", 0).IsNull());
}

TEST(RecentTexts, AHeldTextStaysTheInternedOneAfterEveryOtherHolderLetsGo) {
  RecentTexts texts;
  const std::string text = "X-ONLY-HERE-" + std::to_string(reinterpret_cast<std::uintptr_t>(&texts));
  std::uint32_t handle = 0;
  {
    const ImmutableString first = Through(texts, text);
    handle = first.Handle();
  }
  // Only the table holds the text now; interning it afresh, through the table or not,
  // finds the same live entry.
  const ImmutableString direct = Interned(text);
  EXPECT_EQ(direct.Handle(), handle);
  EXPECT_EQ(Through(texts, text), direct);
}

TEST(RecentTexts, EachThreadsTableGivesTheSameInternedTexts) {
  const std::vector<std::string> all = ManyTexts();
  std::vector<std::vector<ImmutableString>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&all, &seen, t] {
      for (int round = 0; round < 3; ++round) {
        for (const std::string& text : all) seen[t].push_back(InternRecurringText(text.data(), text.size()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    ASSERT_EQ(seen[t].size(), 3 * all.size());
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      ASSERT_EQ(seen[t][i], Interned(all[i % all.size()]))
          << "thread " << t << " text " << all[i % all.size()];
    }
  }
}

}  // namespace
}  // namespace keln::win
