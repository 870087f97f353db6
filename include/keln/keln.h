#pragma once

// Everything keln exports.
#include "keln/Export.h"
#include "keln/Vocabulary.h"
