// keln-test-label: thread
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morva/string/Conversion.h"
#include "morva/utility/ImmutableString.h"

namespace {

using morva::utility::ImmutableString;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Turns off the heap checks of the last test, while its entry counts are still compared.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Numbered(const char* prefix, std::size_t n) {
  // snprintf cuts off what does not fit, which would turn different numbers into equal texts and
  // upset the counts. The longest text here has a 43-character prefix, a hyphen and six digits: 50
  // characters, well within the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%s-%zu", prefix, n);
  return text;
}

// Calls body once on each of count threads with the thread's index and returns after all have
// ended. Bodies can therefore capture the test's locals by reference, and the test can read their
// results afterwards without a lock.
template <class Body>
void RunThreads(unsigned count, Body body) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

TEST(ImmutableStringTest, EveryEmptyFormIsTheNullString) {
  const std::vector<ImmutableString> empties = {
      ImmutableString(),
      ImmutableString::Create(""),
      ImmutableString::Create(static_cast<const char*>(nullptr)),
      ImmutableString::Create("abc", 0),
      ImmutableString::Create(std::string()),
      ImmutableString::Create(std::u16string()),
      ImmutableString::_PrivateCreateStatic(""),
  };
  for (const ImmutableString& empty : empties) {
    EXPECT_TRUE(empty.IsNull());
    EXPECT_EQ(empty.Handle(), 0u);
    EXPECT_EQ(empty.Length(), 0u);
    // Compares addresses, not characters: all empty forms point to the one shared empty text.
    EXPECT_EQ(empty.Text(), ImmutableString::sNullString);
    EXPECT_EQ(empty, ImmutableString());
  }
  EXPECT_STREQ(ImmutableString::sNullString, "");
}

TEST(ImmutableStringTest, EqualTextsShareOneHandleAndDifferentTextsDoNot) {
  const ImmutableString a = ImmutableString::Create("CONTENT-TYPE");
  const ImmutableString b = ImmutableString::Create(std::string("CONTENT-TYPE"));
  const ImmutableString c = ImmutableString::Create(u"CONTENT-TYPE", 12);
  const ImmutableString other = ImmutableString::Create("CONTENT-TYPF");
  // The 14 bytes are the twelve letters, a NUL and an x. Storing or comparing only up to the NUL
  // would give this text the same handle as a.
  const ImmutableString withNul = ImmutableString::Create("CONTENT-TYPE\0x", 14);
  EXPECT_NE(a.Handle(), 0u);
  EXPECT_EQ(a.Handle(), b.Handle());
  EXPECT_EQ(a.Handle(), c.Handle());
  EXPECT_EQ(a.Text(), b.Text());  // one entry
  EXPECT_NE(a.Handle(), other.Handle());
  EXPECT_NE(a.Handle(), withNul.Handle());
  EXPECT_EQ(withNul.Length(), 14u);
  EXPECT_EQ(std::string(withNul.Text(), withNul.Length()), std::string("CONTENT-TYPE\0x", 14));
  // A terminator follows the stored length, so Text can be used as a C string.
  EXPECT_EQ(a.Text()[a.Length()], '\0');
}

TEST(ImmutableStringTest, UTF16FormsAreStoredAsUTF8AndComeBack) {
  const std::u16string text = u"caf\u00e9 \U0001F600";
  const ImmutableString fromUTF16 = ImmutableString::Create(text);
  const ImmutableString fromUTF8 = ImmutableString::Create("caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(fromUTF16, fromUTF8);
  // The length counts UTF-8 bytes, not characters: three for "caf", two for the accented letter,
  // one for the space and four for the emoji.
  EXPECT_EQ(fromUTF16.Length(), 10u);
  EXPECT_EQ(std::u16string(fromUTF16.ToString().c_str()), text);
  EXPECT_TRUE(ImmutableString().ToString().empty());
}

TEST(ImmutableStringTest, CompareOrdersBytesAsUnsigned) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  // The results are exactly -1, 0 or 1, not just any negative or positive number, and a text sorts
  // before its own extensions. The last row needs unsigned bytes: 0x7A is below 0xC3, but as a
  // signed char 0xC3 is -61 and the order would turn round.
  const Case cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},     {"abc", "ab", 1},
      {"", "a", -1},     {"a", "", 1},       {"", "", 0},       {"z", "\xC3\xA9", -1},
  };
  for (const Case& c : cases) {
    const ImmutableString left = ImmutableString::Create(c.left);
    const ImmutableString right = ImmutableString::Create(c.right);
    EXPECT_EQ(left.Compare(right), c.expected) << c.left << " / " << c.right;
    EXPECT_EQ(left.Compare(c.right), c.expected) << c.left << " / " << c.right;
    // The same pair goes through all three forms of Compare, which must agree.
    EXPECT_EQ(left.Compare(c.right, std::char_traits<char>::length(c.right)), c.expected);
  }
  EXPECT_EQ(ImmutableString().Compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(ImmutableString::Create("a").Compare(static_cast<const char*>(nullptr)), 1);
  // Only the given length counts, not a terminator.
  EXPECT_EQ(ImmutableString::Create("ab").Compare("abc", 2), 0);
}

TEST(ImmutableStringTest, CopiesAndMovesKeepTheTextAliveUntilTheLastGoes) {
  // The count covers the whole process, and pinned texts from other tests may be part of it, so
  // the tests look only at the change from this starting value.
  const std::size_t baseline = ImmutableString::LiveCount();
  ImmutableString copy;
  {
    ImmutableString original = ImmutableString::Create("copied-text");
    EXPECT_EQ(ImmutableString::LiveCount(), baseline + 1);
    copy = original;
    ImmutableString moved(std::move(original));
    EXPECT_TRUE(original.IsNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved, copy);
    // At this point moved holds the text as well, so a reference lost here would not show yet. It
    // would show once moved is gone, when copy must be able to keep the entry alive by itself.
    copy = copy;  // self-assignment keeps it
  }
  EXPECT_EQ(ImmutableString::LiveCount(), baseline + 1);
  EXPECT_STREQ(copy.Text(), "copied-text");
  ImmutableString assigned = ImmutableString::Create("other-text");
  // Drops the last reference to "other-text" while taking over the one in copy, so two live
  // entries become one.
  assigned = std::move(copy);
  EXPECT_STREQ(assigned.Text(), "copied-text");
  EXPECT_EQ(ImmutableString::LiveCount(), baseline + 1);
  assigned = ImmutableString();
  EXPECT_EQ(ImmutableString::LiveCount(), baseline);
}

TEST(ImmutableStringTest, AReclaimedHandleNamesANewTextWithoutConfusion) {
  const std::size_t baseline = ImmutableString::LiveCount();
  std::uint32_t oldHandle = 0;
  {
    const ImmutableString first = ImmutableString::Create("reclaimed-text");
    oldHandle = first.Handle();
  }
  EXPECT_EQ(ImmutableString::LiveCount(), baseline);

  // Keep creating other texts until one is given the freed handle.
  std::vector<ImmutableString> others;
  ImmutableString heir;
  for (std::size_t i = 0; i < 200000 && heir.IsNull(); ++i) {
    others.push_back(ImmutableString::Create(Numbered("heir", i)));
    if (others.back().Handle() == oldHandle) heir = others.back();
  }
  ASSERT_FALSE(heir.IsNull()) << "the handle of a reclaimed text was never reused";
  EXPECT_NE(heir.Compare("reclaimed-text"), 0);
  // A search limited to position 0 that answers 0 means that the text starts with "heir-".
  EXPECT_EQ(std::string(heir.Text()).rfind("heir-", 0), 0u);

  // The old text now has to get an entry of its own. A leftover table slot for it would lead to
  // the handle that belongs to heir.
  const ImmutableString again = ImmutableString::Create("reclaimed-text");
  EXPECT_STREQ(again.Text(), "reclaimed-text");
  EXPECT_NE(again.Handle(), heir.Handle());
  EXPECT_NE(again, heir);
  EXPECT_EQ(again, ImmutableString::Create(std::string("reclaimed-text")));
}

TEST(ImmutableStringTest, StaticTextsArePinnedForTheProcess) {
  const std::size_t baseline = ImmutableString::LiveCount();
  std::uint32_t pinnedHandle = 0;
  {
    const ImmutableString pinned = ImmutableString::_PrivateCreateStatic("pinned-constant");
    pinnedHandle = pinned.Handle();
    const ImmutableString copy = pinned;
  }
  // All ordinary references are gone, yet the entry remains. The two texts pinned in this test
  // stay counted until the process ends.
  EXPECT_EQ(ImmutableString::LiveCount(), baseline + 1);
  EXPECT_EQ(ImmutableString::Create("pinned-constant").Handle(), pinnedHandle);

  // Pinning a text that is already in use keeps its handle and makes it stay.
  std::uint32_t usedHandle = 0;
  {
    const ImmutableString used = ImmutableString::Create("used-then-pinned");
    usedHandle = used.Handle();
    // The pinned result is a temporary that dies in this statement, and used dies with the block,
    // so after that only the pin holds the entry.
    EXPECT_EQ(ImmutableString::_PrivateCreateStatic("used-then-pinned").Handle(), usedHandle);
  }
  EXPECT_EQ(ImmutableString::LiveCount(), baseline + 2);
  EXPECT_EQ(ImmutableString::Create("used-then-pinned").Handle(), usedHandle);
}

TEST(ImmutableStringTest, ThreadsInterningTheSameTextsGetTheSameEntries) {
  const std::size_t baseline = ImmutableString::LiveCount();
  constexpr unsigned kThreads = 8;
  constexpr std::size_t kShared = 2000;
  constexpr std::size_t kOwn = 500;
  // Sized before the threads start, so each thread fills a row of its own and no row moves while
  // others write. Only the interning table is contended.
  std::vector<std::vector<ImmutableString>> shared(kThreads, std::vector<ImmutableString>(kShared));
  std::vector<std::vector<ImmutableString>> own(kThreads);
  RunThreads(kThreads, [&](unsigned t) {
    // Every thread walks the shared texts from a different starting point.
    for (std::size_t k = 0; k < kShared; ++k) {
      // The starting points lie 250 texts apart, so a text is created first by one thread and
      // looked up by others, in a mixed order.
      const std::size_t i = (k + t * (kShared / kThreads)) % kShared;
      shared[t][i] = ImmutableString::Create(Numbered("shared", i));
      if (k % 4 == 0)
        own[t].push_back(ImmutableString::Create(Numbered(("own" + std::to_string(t)).c_str(), k)));
    }
  });
  std::set<std::uint32_t> handles;
  for (std::size_t i = 0; i < kShared; ++i) {
    for (unsigned t = 1; t < kThreads; ++t) {
      ASSERT_EQ(shared[t][i].Handle(), shared[0][i].Handle()) << i;
      ASSERT_EQ(shared[t][i].Text(), shared[0][i].Text()) << i;
    }
    EXPECT_EQ(shared[0][i].Compare(Numbered("shared", i).c_str()), 0);
    handles.insert(shared[0][i].Handle());
  }
  for (const auto& list : own) {
    for (const ImmutableString& text : list) handles.insert(text.Handle());
  }
  // The set drops duplicates, so its size shows that no two texts share a handle: 2000 shared ones
  // and 500 for each of the 8 threads, 6000 in all.
  EXPECT_EQ(handles.size(), kShared + kThreads * kOwn);
  EXPECT_EQ(ImmutableString::LiveCount(), baseline + kShared + kThreads * kOwn);
  shared.clear();
  own.clear();
  EXPECT_EQ(ImmutableString::LiveCount(), baseline);
}

// Last releases race with creations of the same text: a creation must never find an
// entry that is being reclaimed, and two copies alive at once must share one entry.
TEST(ImmutableStringTest, LastReleaseRacingWithCreateNeverSplitsOrRevivesAnEntry) {
  const std::size_t baseline = ImmutableString::LiveCount();
  constexpr unsigned kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> mismatches{0};
  RunThreads(kThreads, [&](unsigned t) {
    const char* texts[] = {"contended-a", "contended-b"};
    for (int round = 0; round < kRounds; ++round) {
      // In any one round half of the threads work on each text, and a thread switches text every
      // round. The references to a text therefore keep falling towards zero while other threads
      // are creating it.
      const char* text = texts[(round + t) % 2];
      ImmutableString first = ImmutableString::Create(text);
      const ImmutableString second = ImmutableString::Create(text, std::char_traits<char>::length(text));
      // Both strings are alive here, so they must be one entry with the right characters. Equal
      // handles alone would not reveal a text stored twice or an entry already given to another
      // text.
      if (first != second || first.Compare(text) != 0 || second.Text() != first.Text()) ++mismatches;
      if (round % 3 == 0) {
        ImmutableString copy = first;
        // Gives up one reference while copy and second still hold the text, so the entry must
        // survive this.
        first = ImmutableString();
        if (copy != second) ++mismatches;
      }
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ImmutableString::LiveCount(), baseline);
}

// A process that interns a million unique values (request ids) and lets them go is
// back at its starting memory: entries, handles and table slots are all reclaimed.
TEST(ImmutableStringTest, AMillionUniqueTextsReleasedLeaveNothingBehind) {
  constexpr unsigned kThreads = 4;
  constexpr std::size_t kPerThread = 250000;
  const std::size_t baselineCount = ImmutableString::LiveCount();
  std::vector<std::vector<ImmutableString>> held(kThreads);
  // Done before the first heap reading, so the vectors' own storage is in every figure and cancels
  // out of the comparison.
  for (auto& list : held) list.reserve(kPerThread);
  // Counts the bytes handed out by malloc and not yet freed. Memory that the allocator keeps for
  // reuse is not in it, so the process need not shrink for the test to pass.
  const std::size_t baselineBytes = mallinfo2().uordblks;

  RunThreads(kThreads, [&](unsigned t) {
    const std::string prefix = "0f8fad5b-d9cb-469f-a165-70867728950e-soak-" + std::to_string(t);
    for (std::size_t i = 0; i < kPerThread; ++i)
      held[t].push_back(ImmutableString::Create(Numbered(prefix.c_str(), i)));
  });
  EXPECT_EQ(ImmutableString::LiveCount(), baselineCount + kThreads * kPerThread);
  const std::size_t peakBytes = mallinfo2().uordblks;

  RunThreads(kThreads, [&](unsigned t) {
    // Overwrites the strings in place, because clearing the vectors would not make the release any
    // more complete and freeing their storage would lower the final figure and could hide a leak.
    for (auto& text : held[t]) text = ImmutableString();
  });
  EXPECT_EQ(ImmutableString::LiveCount(), baselineCount);
  const std::size_t endBytes = mallinfo2().uordblks;

  if (kSanitized) return;  // heap figures are the sanitizer's own
  // For a million texts this asks for at least 50 bytes each, which proves that the figure
  // measures them. The limit below then allows 2 bytes for each, so losing even a small block per
  // text would exceed it.
  ASSERT_GT(peakBytes, baselineBytes + 50u * 1000 * 1000) << "the texts did not show in the heap figure";
  EXPECT_LT(endBytes, baselineBytes + 2u * 1000 * 1000)
      << "baseline " << baselineBytes << ", peak " << peakBytes << ", end " << endBytes;
}

}  // namespace
