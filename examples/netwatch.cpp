// Starts keln's connection monitor and prints every connectivity change it posts, with a
// UTC time stamp, until interrupted (Ctrl-C or SIGTERM).
//   netwatch
#include <keln/keln.h>
#include <morva/messaging/Messaging.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

void PrintLine(const char* inWhat) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::printf("%s.%03dZ %s\n", stamp, static_cast<int>(millis), inWhat);
  std::fflush(stdout);
}

const char* Describe(keln::NetworkState inState) {
  switch (inState) {
    case keln::kNetworkState_NotConnected:
      return "not connected";
    case keln::kNetworkState_Connected:
      return "connected";
    case keln::kNetworkState_Undetermined:
      break;
  }
  return "undetermined";
}

}  // namespace

int main() {
  // The signals are taken by a thread of their own, which ends the UI loop; every other
  // thread, started after this, keeps them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread stopper([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    morva::messaging::StopUIThreadLoop();
  });

  keln::ConnectionMonitor::Start();
  const std::uint64_t subscription = morva::messaging::Subscribe(
      keln::ConnectionMonitor::GetStationID(), [](const morva::messaging::Message& inMessage) {
        const auto* changed =
            dynamic_cast<const keln::ConnectionMonitor::ConnectionChangedMessage*>(&inMessage);
        if (changed) PrintLine(changed->connected ? "change: connected" : "change: not connected");
      });
  std::string initial = std::string("started: ") + Describe(keln::ConnectionMonitor::GetNetworkState());
  PrintLine(initial.c_str());

  morva::messaging::RunUIThreadLoop();

  morva::messaging::Unsubscribe(subscription);
  keln::ConnectionMonitor::Stop();
  PrintLine("stopped");
  stopper.join();
  return 0;
}
