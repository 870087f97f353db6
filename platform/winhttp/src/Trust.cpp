#include "Trust.h"

#include <winhttp_layer/Trust.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace winhttp {
namespace {

struct TrustSetting {
  std::mutex mutex;
  std::shared_ptr<const std::string> file;
  // Raised after each change of the file, which a reader that sees it then finds.
  std::atomic<std::uint64_t> version{0};
};

TrustSetting& TheTrustSetting() {
  // Never destroyed: the I/O thread reads it until process exit. The environment is read
  // here, on the thread that starts the layer, never on the I/O thread.
  static TrustSetting* const setting = [] {
    auto* made = new TrustSetting;
    const char* file = std::getenv(winhttp_layer::kExtraTrustFileVariable);
    made->file = std::make_shared<const std::string>(file != nullptr ? file : "");
    return made;
  }();
  return *setting;
}

}  // namespace

void ReadTrustSettingAtStart() { TheTrustSetting(); }

std::uint64_t TrustSettingVersion() { return TheTrustSetting().version.load(std::memory_order_acquire); }

std::shared_ptr<const std::string> CurrentExtraTrustFile() {
  TrustSetting& setting = TheTrustSetting();
  std::lock_guard<std::mutex> hold(setting.mutex);
  return setting.file;
}

}  // namespace winhttp

namespace winhttp_layer {

void SetExtraTrustFile(const std::string& inPath) {
  auto file = std::make_shared<const std::string>(inPath);
  winhttp::TrustSetting& setting = winhttp::TheTrustSetting();
  {
    std::lock_guard<std::mutex> hold(setting.mutex);
    setting.file.swap(file);
  }
  setting.version.fetch_add(1, std::memory_order_release);
}

std::string ExtraTrustFile() { return *winhttp::CurrentExtraTrustFile(); }

}  // namespace winhttp_layer
