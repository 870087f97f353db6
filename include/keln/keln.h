#pragma once

// Everything keln exports.
#include "keln/Configuration.h"
#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/Payloads.h"
#include "keln/RequestProcessor.h"
#include "keln/Response.h"
#include "keln/URL.h"
#include "keln/Vocabulary.h"
