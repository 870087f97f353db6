#pragma once

// Everything keln exports.
#include "keln/Client.h"
#include "keln/Configuration.h"
#include "keln/DelayingProcessorBase.h"
#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/Payloads.h"
#include "keln/RecoverableErrorProcessor.h"
#include "keln/RequestID.h"
#include "keln/RequestIDQueue.h"
#include "keln/RequestProcessor.h"
#include "keln/Response.h"
#include "keln/ThrottlingProcessors.h"
#include "keln/URL.h"
#include "keln/Vocabulary.h"
#include "keln/debug/TraceHandlerInstaller.h"
#include "keln/utility/LocalHostIPAddress.h"
