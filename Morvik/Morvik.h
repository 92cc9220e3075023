#ifndef MORVIK_H
#define MORVIK_H
/*
 * The host library's C interface, the only way the desktop app reaches it.
 *
 * morvik_request and morvik_app_picker_request take one UTF-8 JSON document
 * (no terminator needed) of 1 to 65,536 bytes and return at once. Each request
 * is answered exactly once through reply(answer, context):
 * - a null reply means the request is neither performed nor answered;
 * - a null document or a length outside 1 to 65,536 is answered with
 *   {"error":"invalid_request"} on the calling thread, before the call
 *   returns (the app picker also answers a document that does not decode so);
 * - every other answer comes later from the main thread, whose GLib main loop
 *   the caller must keep running and never block while it waits.
 * The answer string is lent for the duration of the reply call only; the host
 * copies the request bytes before returning and keeps reply and context until
 * it has answered.
 *
 * morvik_cleanup_after_trash runs the cleanup after the app was moved to the
 * Trash. It must be called on the process's main thread and returns when the
 * cleanup has ended: 0 when it finished, 1 otherwise (also at once when it is
 * not on the main thread or the real user id is outside 501 to 65,535).
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVIK_EXPORT __attribute__((visibility("default")))

MORVIK_EXPORT void morvik_request(const uint8_t* bytes, intptr_t length,
                                  void (*reply)(const char* answer, void* context), void* context);

MORVIK_EXPORT void morvik_app_picker_request(const uint8_t* bytes, intptr_t length,
                                             void (*reply)(const char* answer, void* context), void* context);

MORVIK_EXPORT int32_t morvik_cleanup_after_trash(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVIK_H */
