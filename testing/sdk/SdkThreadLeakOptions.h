// Sanitizer defaults for test programs that connect to glasses in their own
// process: OpenSSL keeps an error queue (with its texts) and random
// generators per thread, and the SDK's worker threads end with the program
// without handing theirs back. Nothing else is excused. OpenSSL has no frame
// pointers: only the slow unwinder sees those frames. Include in exactly one
// source file of a test program.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:ERR_*\nleak:RAND_get0_*\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
