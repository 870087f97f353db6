/*
 * Checks the order in which registered libraries are initialised and terminated, and what happens
 * when one fails. Constructing a registrar enrols a library's callbacks in a process-wide
 * registry; InitializeLibraries runs those whose context bits match, and TerminateLibraries undoes
 * them, latest first. The callbacks append to event lists, which the tests compare with the
 * expected sequence. A registrar must live as long as its library is to take part, because
 * destroying it counts as unloading.
 */
#include "morva/config/Initializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using morva::config::InitializeLibraries;
using morva::config::InitializerRegistrar;
using morva::config::TerminateLibraries;

// Context bits of these tests, apart from those of the library registered at load below.
constexpr std::uint32_t kTestContext = 16;
constexpr std::uint32_t kOtherContext = 32;
constexpr std::uint32_t kStaticContext = 64;

// A function-local static is built on first use, so the callbacks can reach it whatever the order
// of static initialisation.
std::vector<std::string>& StaticEvents() {
  static std::vector<std::string> events;
  return events;
}

// Registered by a static initialiser, as a library does when it is loaded.
const char* const kNoDependencies[InitializerRegistrar::kMaxDependencies] = {};
// The empty fifth argument is the late callback, so terminating this library notes "term" and
// nothing after it.
InitializerRegistrar gLoadedLibrary(
    "loaded", kStaticContext,
    [] {
      StaticEvents().push_back("init");
      return true;
    },
    [] { StaticEvents().push_back("term"); }, {}, kNoDependencies);

class InitializerTest : public ::testing::Test {
 protected:
  // Termination comes first, while the registrars and the mEvents their callbacks write to still
  // exist.
  void TearDown() override {
    TerminateLibraries();
    mRegistrars.clear();
  }

  // Registers a library whose callbacks note themselves in mEvents.
  void Register(const std::string& name, std::vector<const char*> dependencies = {}, bool succeeds = true,
                std::uint32_t context = kTestContext) {
    // Zero-filled, so slots past the given names stay null. Callers must pass no more than
    // kMaxDependencies names.
    const char* list[InitializerRegistrar::kMaxDependencies] = {};
    for (std::size_t i = 0; i < dependencies.size(); ++i) list[i] = dependencies[i];
    // The callbacks copy name because the parameter is a reference that may end with this call.
    mRegistrars.push_back(std::make_unique<InitializerRegistrar>(
        name.c_str(), context,
        [this, name, succeeds] {
          mEvents.push_back("init " + name);
          return succeeds;
        },
        [this, name] { mEvents.push_back("term " + name); },
        [this, name] { mEvents.push_back("late " + name); }, list));
  }

  // Leaves mEvents empty, so the next check sees only what happened since this one.
  std::vector<std::string> TakeEvents() { return std::exchange(mEvents, {}); }

  std::vector<std::string> mEvents;
  std::vector<std::unique_ptr<InitializerRegistrar>> mRegistrars;
};

using Events = std::vector<std::string>;

TEST_F(InitializerTest, TerminationRunsInTheReverseOrderThenTheLateCallbacks) {
  Register("a");
  Register("b");
  Register("c");
  EXPECT_TRUE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), (Events{"init a", "init b", "init c"}));
  EXPECT_TRUE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), Events{}) << "each library is initialised once";
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), (Events{"term c", "term b", "term a", "late c", "late b", "late a"}));
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(InitializerTest, FailedInitialisationStopsTheLaterOnes) {
  Register("a");
  Register("broken", {}, false);
  Register("c");
  EXPECT_FALSE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), (Events{"init a", "init broken"}));
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), (Events{"term a", "late a"})) << "only initialised libraries terminate";
}

TEST_F(InitializerTest, ThrowingInitialisationCountsAsFailure) {
  const char* none[InitializerRegistrar::kMaxDependencies] = {};
  InitializerRegistrar thrower(
      "thrower", kTestContext, []() -> bool { throw std::runtime_error("no"); }, {}, {}, none);
  Register("after");
  EXPECT_FALSE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), Events{});
}

// Registered as app, net, log but initialised as log, net, app. Termination reverses the
// initialisation order, not the registration order.
TEST_F(InitializerTest, DependenciesComeFirst) {
  Register("app", {"net", "log"});
  Register("net", {"log"});
  Register("log");
  EXPECT_TRUE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), (Events{"init log", "init net", "init app"}));
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), (Events{"term app", "term net", "term log", "late app", "late net", "late log"}));
}

TEST_F(InitializerTest, MissingOrCircularDependencyFails) {
  Register("first");
  Register("needs-ghost", {"ghost"});
  Register("later");
  EXPECT_FALSE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), Events{"init first"});
  TerminateLibraries();
  // Drops the events of terminating "first", which was initialised before the failure.
  TakeEvents();
  // Without this, "needs-ghost" would still be registered and could cause the next failure in
  // place of the cycle.
  mRegistrars.clear();

  Register("x", {"y"});
  Register("y", {"x"});
  EXPECT_FALSE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), Events{});
}

// A library is chosen if it shares a bit with the asked context: "both" has 16 | 32 = 48, which
// meets 16, while "other" has only 32.
TEST_F(InitializerTest, OnlyTheAskedContextsAndNoUnloadedLibrary) {
  Register("mine");
  Register("other", {}, true, kOtherContext);
  Register("both", {}, true, kTestContext | kOtherContext);
  EXPECT_TRUE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), (Events{"init mine", "init both"}));
  mRegistrars.erase(mRegistrars.begin());  // "mine" is unloaded
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), (Events{"term both", "late both"}));
}

TEST_F(InitializerTest, CallbacksMayUseTheRegistry) {
  // A library that loads another during its initialisation: the registry is not locked.
  const char* none[InitializerRegistrar::kMaxDependencies] = {};
  // "loaded-late" joins the registry while InitializeLibraries is running and is initialised by
  // that same call. The loader has no late callback, so only "late loaded-late" ends the list.
  InitializerRegistrar loader(
      "loader", kTestContext,
      [this] {
        mEvents.push_back("init loader");
        Register("loaded-late");
        return true;
      },
      [this] { mEvents.push_back("term loader"); }, {}, none);
  EXPECT_TRUE(InitializeLibraries(kTestContext));
  EXPECT_EQ(TakeEvents(), (Events{"init loader", "init loaded-late"}));
  TerminateLibraries();
  EXPECT_EQ(TakeEvents(), (Events{"term loaded-late", "term loader", "late loaded-late"}));
}

TEST_F(InitializerTest, LibraryRegisteredByAStaticInitialiser) {
  StaticEvents().clear();
  EXPECT_TRUE(InitializeLibraries(kStaticContext));
  TerminateLibraries();
  EXPECT_EQ(StaticEvents(), (Events{"init", "term"}));
}

}  // namespace
