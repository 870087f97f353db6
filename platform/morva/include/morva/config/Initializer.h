#pragma once

#include <boost/function.hpp>
#include <cstddef>
#include <cstdint>

#include "morva/Export.h"

namespace morva::config {

// Contexts in which a library's initialiser takes part.
enum EInitializerContextFlags : std::uint32_t {
  kInitializerContext_Application = 1,
  kInitializerContext_Service = 2,
  kInitializerContext_Library = 4,
  kInitializerContext_All = 7,
};

using InitializeCallback = boost::function<bool()>;
using TerminateCallback = boost::function<void()>;

// Registers a library with the host's initialisation while the object lives (a static
// of the library, so from load to unload). The host's InitializeLibraries runs the
// initialise callbacks, a library after those it depends on; TerminateLibraries runs
// the terminate callbacks in the reverse order, then every late-terminate callback.
class MORVA_API InitializerRegistrar {
 public:
  static constexpr std::size_t kMaxDependencies = 16;

  InitializerRegistrar(const char* name, std::uint32_t contextFlags, InitializeCallback initialize,
                       TerminateCallback terminate, TerminateCallback lateTerminate,
                       const char* const (&dependencies)[kMaxDependencies]);
  ~InitializerRegistrar();
  InitializerRegistrar(const InitializerRegistrar&) = delete;
  InitializerRegistrar& operator=(const InitializerRegistrar&) = delete;

 private:
  std::uint64_t mId;
};

// Initialises every registered library whose context flags share a bit with the given
// ones, each once, in registration order but each after the libraries it depends on
// (named by their registration names; a dependency must be registered for these
// contexts or be initialised already). False when an initialise callback failed (or
// threw) or a dependency is missing or circular: the libraries after it are not
// initialised. A library that failed may be tried again by a later call.
MORVA_API bool InitializeLibraries(std::uint32_t contextFlags = kInitializerContext_All);
// Terminates the initialised libraries in the reverse order of their initialisation,
// then runs their late-terminate callbacks in the same order; a callback that throws
// does not keep the others from running. Callbacks run without the registry's lock, and
// a library whose registrar is destroyed is no longer called.
MORVA_API void TerminateLibraries();

}  // namespace morva::config
