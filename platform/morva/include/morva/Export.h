#pragma once

// Symbols of the core library that its users may call; everything else stays hidden.
#define MORVA_API __attribute__((visibility("default")))
