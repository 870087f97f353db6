#include "morva/config/Initializer.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace morva::config {
namespace {

enum class LibraryState { kRegistered, kInitializing, kInitialized };

struct Library {
  std::uint64_t id;
  std::string name;
  std::uint32_t contextFlags;
  InitializeCallback initialize;
  TerminateCallback terminate;
  TerminateCallback lateTerminate;
  std::vector<std::string> dependencies;
  LibraryState state = LibraryState::kRegistered;
};

struct Registry {
  std::mutex mutex;  // guards the members below; never held while a callback runs
  std::uint64_t nextId = 1;
  std::vector<Library> libraries;          // in registration order
  std::vector<std::uint64_t> initialized;  // in initialisation order
  // One initialisation or termination at a time; a callback may start another.
  std::recursive_mutex passMutex;

  Library* Find(std::uint64_t id) {
    const auto found =
        std::find_if(libraries.begin(), libraries.end(), [id](const Library& l) { return l.id == id; });
    return found != libraries.end() ? &*found : nullptr;
  }
  Library* Find(const std::string& name) {
    const auto found =
        std::find_if(libraries.begin(), libraries.end(), [&](const Library& l) { return l.name == name; });
    return found != libraries.end() ? &*found : nullptr;
  }
};

// Usable from the static initialisers of any library, and never destroyed, so that
// registrars of libraries unloaded late still find it.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

// The order in which the libraries still to initialise for these contexts are taken:
// registration order, each after the libraries it depends on. Stops at a library
// whose dependency is missing (or not meant for these contexts) or circular.
class Planner {
 public:
  Planner(Registry& registry, std::uint32_t contextFlags) : mRegistry(registry), mFlags(contextFlags) {}

  // False when the plan stopped short.
  bool Plan(std::vector<std::uint64_t>& order) {
    for (const Library& library : mRegistry.libraries) {
      if (!Wanted(library)) continue;
      if (!Visit(library.id, order)) return false;
    }
    return true;
  }

 private:
  bool Wanted(const Library& library) const {
    return (library.contextFlags & mFlags) != 0 && library.state == LibraryState::kRegistered;
  }

  bool Visit(std::uint64_t id, std::vector<std::uint64_t>& order) {
    if (std::find(order.begin(), order.end(), id) != order.end()) return true;
    if (std::find(mVisiting.begin(), mVisiting.end(), id) != mVisiting.end()) return false;  // circular
    mVisiting.push_back(id);
    // Copied: visiting may not move the registry, but the library is looked up by id.
    const std::vector<std::string> dependencies = mRegistry.Find(id)->dependencies;
    for (const std::string& name : dependencies) {
      Library* dependency = mRegistry.Find(name);
      if (dependency == nullptr) return false;
      if (dependency->state != LibraryState::kRegistered) continue;  // done, or under way
      if ((dependency->contextFlags & mFlags) == 0) return false;
      if (!Visit(dependency->id, order)) return false;
    }
    mVisiting.pop_back();
    order.push_back(id);
    return true;
  }

  Registry& mRegistry;
  const std::uint32_t mFlags;
  std::vector<std::uint64_t> mVisiting;
};

// Runs one library's initialise callback, outside the registry lock.
bool InitializeOne(Registry& registry, std::uint64_t id) {
  InitializeCallback initialize;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    Library* library = registry.Find(id);
    if (library == nullptr || library->state != LibraryState::kRegistered) return true;
    library->state = LibraryState::kInitializing;
    initialize = library->initialize;
  }
  bool succeeded = false;
  try {
    succeeded = initialize.empty() || initialize();
  } catch (...) {
    succeeded = false;
  }
  std::lock_guard<std::mutex> lock(registry.mutex);
  Library* library = registry.Find(id);
  if (library == nullptr) return succeeded;  // unloaded meanwhile
  library->state = succeeded ? LibraryState::kInitialized : LibraryState::kRegistered;
  if (succeeded) registry.initialized.push_back(id);
  return succeeded;
}

void RunQuietly(const TerminateCallback& callback) {
  if (callback.empty()) return;
  try {
    callback();
  } catch (...) {
    // A failing library must not keep the others from terminating.
  }
}

}  // namespace

InitializerRegistrar::InitializerRegistrar(const char* name, std::uint32_t contextFlags,
                                           InitializeCallback initialize, TerminateCallback terminate,
                                           TerminateCallback lateTerminate,
                                           const char* const (&dependencies)[kMaxDependencies]) {
  Library library{0,
                  name != nullptr ? name : "",
                  contextFlags,
                  std::move(initialize),
                  std::move(terminate),
                  std::move(lateTerminate),
                  {}};
  for (const char* dependency : dependencies) {
    if (dependency != nullptr && *dependency != '\0') library.dependencies.emplace_back(dependency);
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  mId = library.id = registry.nextId++;
  registry.libraries.push_back(std::move(library));
}

InitializerRegistrar::~InitializerRegistrar() {
  Registry& registry = TheRegistry();
  std::vector<Library> removed;  // its callbacks are destroyed outside the lock
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = std::find_if(registry.libraries.begin(), registry.libraries.end(),
                                  [this](const Library& l) { return l.id == mId; });
  if (found != registry.libraries.end()) {
    removed.push_back(std::move(*found));
    registry.libraries.erase(found);
  }
  registry.initialized.erase(std::remove(registry.initialized.begin(), registry.initialized.end(), mId),
                             registry.initialized.end());
}

bool InitializeLibraries(std::uint32_t contextFlags) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> pass(registry.passMutex);
  // Callbacks may register further libraries: plan again until nothing is left.
  for (;;) {
    std::vector<std::uint64_t> order;
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      complete = Planner(registry, contextFlags).Plan(order);
    }
    for (const std::uint64_t id : order) {
      if (!InitializeOne(registry, id)) return false;
    }
    if (!complete) return false;
    if (order.empty()) return true;
  }
}

void TerminateLibraries() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::recursive_mutex> pass(registry.passMutex);
  std::vector<std::pair<TerminateCallback, TerminateCallback>> callbacks;  // terminate, late
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto id = registry.initialized.rbegin(); id != registry.initialized.rend(); ++id) {
      Library* library = registry.Find(*id);
      library->state = LibraryState::kRegistered;
      callbacks.emplace_back(library->terminate, library->lateTerminate);
    }
    registry.initialized.clear();
  }
  for (const auto& callback : callbacks) RunQuietly(callback.first);
  for (const auto& callback : callbacks) RunQuietly(callback.second);
}

}  // namespace morva::config
