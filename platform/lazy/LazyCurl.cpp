// The libcurl entries that this project's programs call, forwarded to
// libcurl loaded on first use. A libcurl linked at start brings some thirty
// libraries (TLS, Kerberos, LDAP, SSH, HTTP/2) that its mere presence maps:
// in velko their loading and relocation cost more than half of every run
// (`velko status` included), though only `velko egress` and a few URL
// checks reach them; in the resident helper they were two thirds of its
// memory, though only an update check or download reaches them. Linked into
// such an executable (velko_lazy_curl), ahead of the libraries and with
// --as-needed: the linker then finds no use of libcurl itself and leaves it
// out. An entry a program starts to call must be added here, or libcurl is
// loaded at start again (the tests of velko and of the helper watch for
// that).
//
// Without a loadable libcurl every entry fails as libcurl itself fails:
// no handle, CURLE_FAILED_INIT, CURLUE_BAD_HANDLE.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/CryptoStart.h"
#include "platform/SharedLibrary.h"

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

struct Entries {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    void (*free)(void*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

const Entries& entries() {
    static const Entries loaded = [] {
        // libcurl's TLS with the system's settings, in a program that
        // started libcrypto without them.
        platform::loadCryptoSystemConfig();
        Entries found;
        const platform::SharedLibrary library("libcurl.so.4");
        library.bind(found.global_init, "curl_global_init");
        library.bind(found.easy_init, "curl_easy_init");
        library.bind(found.easy_cleanup, "curl_easy_cleanup");
        library.bind(found.easy_setopt, "curl_easy_setopt");
        library.bind(found.easy_getinfo, "curl_easy_getinfo");
        library.bind(found.easy_perform, "curl_easy_perform");
        library.bind(found.easy_strerror, "curl_easy_strerror");
        library.bind(found.free, "curl_free");
        library.bind(found.slist_append, "curl_slist_append");
        library.bind(found.slist_free_all, "curl_slist_free_all");
        library.bind(found.url, "curl_url");
        library.bind(found.url_cleanup, "curl_url_cleanup");
        library.bind(found.url_get, "curl_url_get");
        library.bind(found.url_set, "curl_url_set");
        return found;
    }();
    return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    auto* real = entries().global_init;
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    auto* real = entries().easy_init;
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (auto* real = entries().easy_cleanup; real && curl) real(curl);
}

// libcurl declares these two with an enum before the variable arguments.
// clang warns that an enum may be promoted, but both enums hold int-sized
// values, which promotion leaves as they are; libcurl reads them the same way.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    auto* real = entries().easy_setopt;
    if (!real) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = real(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = real(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = real(curl, option, va_arg(arguments, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = real(curl, option, va_arg(arguments, curl_off_t));
    } else {
        result = real(curl, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    auto* real = entries().easy_getinfo;
    if (!real) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = real(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) {
    auto* real = entries().easy_perform;
    return real ? real(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    auto* real = entries().easy_strerror;
    return real ? real(code) : "libcurl could not be loaded";
}

void curl_free(void* pointer) {
    if (auto* real = entries().free; real && pointer) real(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto* real = entries().slist_append;
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto* real = entries().slist_free_all; real && list) real(list);
}

CURLU* curl_url() {
    auto* real = entries().url;
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (auto* real = entries().url_cleanup; real && url) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    auto* real = entries().url_get;
    return real && url ? real(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    auto* real = entries().url_set;
    return real && url ? real(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
