// The layer's threads: a few I/O threads, each owning its own libcurl multi handle and
// connections, and the notification pool. Started on first use, stopped at process exit
// (the I/O threads first, since they post to the pool).
#pragma once

namespace winhttp {

class IoThread;
class NotificationPool;

NotificationPool& Notifications();
// The I/O thread for a request about to start its first transfer.
IoThread& PickIo();

}  // namespace winhttp
