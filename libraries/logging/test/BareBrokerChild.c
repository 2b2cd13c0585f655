/* A C program that uses only the broker's C interface: no console back end
 * is linked, so the broker's own fallback and handle numbering show. */
#include <stdio.h>
#include <string.h>

#include <libraries/logging/CLogging.h>

static zediz_LogResult recordSink(int level, const char* channel, size_t channelLength, const char* message,
                                  size_t messageLength, bool isFatal, uint64_t userData) {
  fprintf(stderr, "sink%llu level=%d fatal=%d %.*s: %.*s\n", (unsigned long long)userData, level, (int)isFatal,
          (int)channelLength, channel, (int)messageLength, message);
  return 1;
}

static void fatalHandler(const char* message, size_t messageLength, uint64_t userData) {
  fprintf(stderr, "handler%llu %.*s\n", (unsigned long long)userData, (int)messageLength, message);
}

int main(int argc, char** argv) {
  const char* scenario = argc > 1 ? argv[1] : "";
  if (strcmp(scenario, "fallback") == 0) {
    int r1 = zediz_log(3, "App", 3, "hello", 5);
    int r2 = zediz_log(9, "App", 3, "odd", 3);
    int r3 = zediz_log(-1, "App", 3, "negative", 8);
    int r4 = zediz_log(0, "Zero", 4, "level zero", 10);
    int r5 = zediz_log(3, NULL, 7, NULL, 9);
    fflush(stdout);
    fprintf(stderr, "results %d %d %d %d %d\n", r1, r2, r3, r4, r5);
  } else if (strcmp(scenario, "fatal-fallback") == 0) {
    zediz_logFatalError("it broke", 8);
    fprintf(stderr, "returned\n");
  } else if (strcmp(scenario, "handles") == 0) {
    uint64_t a = zediz_addSink(recordSink, 1, "AdvancedBackend", 15);
    uint64_t none = zediz_addSink(NULL, 7, "Null", 4);
    uint64_t b = zediz_addSink(recordSink, 2, "Second", 6);
    printf("handles %llu %llu %llu valid %d %d\n", (unsigned long long)a, (unsigned long long)none,
           (unsigned long long)b, (int)zediz_isValidHandle(a), (int)zediz_isValidHandle(none));
    printf("find %llu %llu %llu %llu %llu\n", (unsigned long long)zediz_findSink("Adv", 3),
           (unsigned long long)zediz_findSink("AdvancedBackendX", 16), (unsigned long long)zediz_findSink("Sec", 3),
           (unsigned long long)zediz_findSink("", 0), (unsigned long long)zediz_findSink(NULL, 3));
    fflush(stdout);
    zediz_setFatalLogHandler(fatalHandler, 42);
    zediz_log(4, "Chan", 4, "line", 4);
    zediz_logFatalError("fatal text", 10);
    zediz_setFatalLogHandler(NULL, 0);
    fprintf(stderr, "custom %d\n", (int)zediz_hasCustomFatalLogHandler());
  }
  return 0;
}
