#pragma once

#include "keln/Vocabulary.h"

// Header names that keln reads or writes but does not export.
namespace keln {

extern const ImmutableString kHEADER_NTCOENT_LENGTH;
extern const ImmutableString kHEADER_UNCOMPRESSED_CONTENT_LENGTH;
extern const ImmutableString kHEADER_XUNCOMPRESSED_CONTENT_LENGTH;

}  // namespace keln
