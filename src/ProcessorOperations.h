#pragma once

#include "keln/RequestProcessor.h"

// The request operations of a processor as member pointers, so that a stacked processor
// can bind "the next processor's operation of this verb" once for all verbs.
namespace keln::http {

using BodylessOperation = bool (RequestProcessor::*)(const Guid&, const CompletionCallback&,
                                                     const ImmutableString&, const HeaderMap&,
                                                     const Configuration&);
using PayloadOperation = bool (RequestProcessor::*)(const Guid&, const CompletionCallback&,
                                                    const ImmutableString&, const PayloadPtr&,
                                                    const HeaderMap&, const Configuration&);
using FormOperation = bool (RequestProcessor::*)(const Guid&, const CompletionCallback&,
                                                 const ImmutableString&, const FormParts&, const HeaderMap&,
                                                 const Configuration&);

}  // namespace keln::http
