#pragma once

// Include in exactly one source of a test program that matches regular expressions on
// several threads. Boost.Regex hands its matchers' scratch blocks from thread to thread
// through a lock-free cache inside libboost_regex, which the thread sanitizer does not
// see into: it then reports the matcher's writes into a reused block as a race. The
// suppressions name only frames of the matcher and of its scratch set-up.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::perl_matcher\nrace:boost::re_detail_*::save_state_init\n";
}
#endif
