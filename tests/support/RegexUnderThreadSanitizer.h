#pragma once

// Boost.Regex's matcher takes its state blocks from a lock-free cache compiled into
// libboost_regex, which the thread sanitizer does not see; a block that one thread
// returns and another takes then looks like a race. Include this in exactly one source
// file of a test program that matches patterns on several threads; the suppressions
// name only frames of the matcher and of its scratch set-up.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::saved_\nrace:boost::re_detail_*::perl_matcher\n"
         "race:boost::re_detail_*::save_state_init\n";
}
#endif
