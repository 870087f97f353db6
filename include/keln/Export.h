#pragma once

// Symbols that keln exports to its hosts; everything else stays inside the library.
#define KELN_API __attribute__((visibility("default")))
