/*
 * Keeps one process-wide pointer to a live CAtlModule: the first to claim it holds it until that
 * object's destruction.
 */
#include "atlbase.h"

namespace ATL {

std::atomic<CAtlModule*> _pAtlModule{nullptr};

CAtlModule::CAtlModule() noexcept {
  CAtlModule* none = nullptr;
  _pAtlModule.compare_exchange_strong(none, this, std::memory_order_acq_rel);
}

CAtlModule::~CAtlModule() {
  CAtlModule* self = this;
  _pAtlModule.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

}  // namespace ATL
