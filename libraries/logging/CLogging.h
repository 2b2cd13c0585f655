/* Plain C interface of the log broker.
 *
 * Every formatted log line goes to every registered sink, newest first; with
 * no sink registered the broker prints to the console itself. Texts are given
 * as pointer and length, never terminated; a null pointer with a length of 0
 * is the empty text.
 *
 *   static zediz_LogResult mySink(int level, const char* ch, size_t chLen,
 *                                 const char* msg, size_t msgLen, bool fatal,
 *                                 uint64_t userData) { ...; return 1; }
 *   zediz_addSink(mySink, 0, "MySink", 6);
 */
#ifndef DOVU_LOGGING_CLOGGING_H
#define DOVU_LOGGING_CLOGGING_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZEDIZ_EXPORT __attribute__((visibility("default")))

/* 1 means the sink handled the line; the broker only compares with 1. */
typedef int32_t zediz_LogResult;

typedef zediz_LogResult (*zediz_LogSinkFunc)(int level, const char* channel, size_t channelLength,
                                             const char* message, size_t messageLength, bool isFatal,
                                             uint64_t userData);
typedef void (*zediz_FatalLogFunc)(const char* message, size_t messageLength, uint64_t userData);

/* Hands the line to every sink; returns 1 when every sink returned 1, else 0
 * (also 0 when no sink is registered and the console fallback printed it). */
ZEDIZ_EXPORT zediz_LogResult zediz_log(int level, const char* channel, size_t channelLength,
                                       const char* message, size_t messageLength);
/* Hands a fatal message to every sink (level 1, channel "FATAL"), then to the
 * fatal handler. Does not end the process. */
ZEDIZ_EXPORT void zediz_logFatalError(const char* message, size_t messageLength);
/* Registers a sink in front of the others; returns its handle (1, 2, ...), or
 * 0 when the callback is null. The name is copied. Sinks are never removed. */
ZEDIZ_EXPORT uint64_t zediz_addSink(zediz_LogSinkFunc callback, uint64_t userData, const char* name,
                                    size_t nameLength);
ZEDIZ_EXPORT bool zediz_isValidHandle(uint64_t handle);
/* Handle of the newest sink whose name begins with the given characters; 0
 * when none does or the name is empty. */
ZEDIZ_EXPORT uint64_t zediz_findSink(const char* name, size_t nameLength);
/* Sets (or with null removes) the handler called after the sinks for every
 * fatal message. */
ZEDIZ_EXPORT void zediz_setFatalLogHandler(zediz_FatalLogFunc handler, uint64_t userData);
ZEDIZ_EXPORT zediz_FatalLogFunc zediz_getFatalLogHandler(void);
ZEDIZ_EXPORT bool zediz_hasCustomFatalLogHandler(void);

#ifdef __cplusplus
}
#endif

#endif
