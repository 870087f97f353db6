// The layer's threads: one I/O thread that owns libcurl, and the notification pool.
// Started on first use, stopped at process exit (the I/O thread first, since it posts to
// the pool).
#pragma once

namespace winhttp {

class IoThread;
class NotificationPool;

NotificationPool& Notifications();
IoThread& Io();

}  // namespace winhttp
