// Kernel trace-marker lines in the systrace marker format, so a kernel trace
// taken at the same time shows the program's own intervals beside the
// scheduler. The session layer opens and closes the marker file; the tracer
// writes a line at each interval boundary, counter sample and async mark.
//   systrace::systraceCreateDebug("/tmp/markers");   // a file in place of the kernel's
//   systrace::systraceWriteAndroidBegin("Detect");    // "B|<pid>|Detect"
//   int n = systrace::systraceReadContentsDebug(buffer, sizeof buffer);
// Failures are silent: without the marker file every write does nothing.
#pragma once

namespace kelbo::analyzer::systrace {

// Opens the kernel's trace-marker file for writing; a file still open from an
// earlier create (or debug create) is kept.
void systraceCreate();
// Closes the marker file; later writes do nothing.
void systraceDestroy();

// "B|<pid>|<name>"
void systraceWriteAndroidBegin(const char* name);
// "E"
void systraceWriteAndroidEnd();
// "C|<pid>|<name>|<value as %g>"
void systraceWriteAndroidCounter(const char* name, double value);
// "S|<pid>|<name>|<cookie>"
void systraceWriteAndroidAsyncBegin(const char* name, int cookie);
// "F|<pid>|<name>|<cookie>"
void systraceWriteAndroidAsyncEnd(const char* name, int cookie);

// Uses `path` in place of the kernel file: created if missing with access for
// its owner only (0600), truncated, opened for reading and writing. A file
// still open from an earlier create is closed.
void systraceCreateDebug(const char* path);
// Reads up to `size` bytes of the debug file into `buffer`, then empties the
// file. Returns the number of bytes read, or -1.
int systraceReadContentsDebug(char* buffer, int size);

} // namespace kelbo::analyzer::systrace
