// The libzip and libcrypto entries that velko calls, forwarded to those
// libraries loaded on first use, as LazyCurl.cpp does for libcurl: only
// `velko diagnostics` writes a bundle, hashes and checks its own signature
// (through the platform's signature layer, whose keys and PEM texts come in
// with it), yet the two linked at
// start (libzip needs libcrypto) were most of what was left of every other
// run's start. An entry the tool starts to call must be added here, or the
// library is loaded at start again (a test of the tool watches for that).
//
// Without a loadable library the calls fail as the library's own do: no
// archive, no source, no digest context, -1, and an error whose text says so.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include "platform/SharedLibrary.h"

namespace {

// The function-local static puts the load off until the first zip call and does it once, even if
// several threads arrive together. The handle lives until the process ends, so the function
// pointers cached below stay usable between calls.
const platform::SharedLibrary& zipLibrary() {
    static const platform::SharedLibrary library("libzip.so.4");
    return library;
}

// Kept apart from zipLibrary, so a run that needs only a digest or a signature does not load
// libzip through this file.
const platform::SharedLibrary& cryptoLibrary() {
    static const platform::SharedLibrary library("libcrypto.so.3");
    return library;
}

// The library's own entry of the same type as ours, looked up once.
template <auto Ours>
decltype(Ours) zipEntry(const char* name) {
    // Each Ours instantiates a static of its own, so name matters on the first call only. A null
    // found then is kept as well: an entry that was missing once is not looked up again in this
    // process.
    static const auto found = zipLibrary().function<decltype(Ours)>(name);
    return found;
}

// The template argument supplies the signature, which the compiler checks against the OpenSSL
// header; the string supplies the symbol, which nothing checks at build time. A misspelt name
// therefore shows only as the entry's fallback result, as if the library were absent.
template <auto Ours>
decltype(Ours) cryptoEntry(const char* name) {
    static const auto found = cryptoLibrary().function<decltype(Ours)>(name);
    return found;
}

// What an entry that must return an error gives when there is no library.
zip_error_t* unavailable() {
    // One object for the whole process. zip_get_error and zip_source_error hand out its address,
    // so it has to be static and must not be freed by a caller; zip_open_from_source and
    // zip_source_buffer_create copy it instead. The null last field means there is no allocated
    // text to release.
    static zip_error_t error{ZIP_ER_INTERNAL, 0, nullptr};
    return &error;
}

}  // namespace

extern "C" {

// libzip reports success as 0 and failure as -1. After a failed close the archive still belongs to
// the caller, who has to pass it to zip_discard.
int zip_close(zip_t* archive) {
    auto* real = zipEntry<&zip_close>("zip_close");
    return real ? real(archive) : -1;
}

// Nothing is left to release without the library, because zip_open_from_source gave no archive in
// that case.
void zip_discard(zip_t* archive) {
    if (auto* real = zipEntry<&zip_discard>("zip_discard")) real(archive);
}

zip_error_t* zip_get_error(zip_t* archive) {
    auto* real = zipEntry<&zip_get_error>("zip_get_error");
    return real ? real(archive) : unavailable();
}

// Zero means no system error, which agrees with the second field of the error that unavailable()
// returns.
int zip_error_code_system(const zip_error_t* error) {
    auto* real = zipEntry<&zip_error_code_system>("zip_error_code_system");
    return real ? real(error) : 0;
}

// The return leaves before the fallback. Without the library the fields are still filled in, so a
// caller's uninitialised local struct does not carry random values into later error handling.
void zip_error_init(zip_error_t* error) {
    if (auto* real = zipEntry<&zip_error_init>("zip_error_init")) return real(error);
    *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

// The fallback ignores the error's code: even a struct just set to ZIP_ER_OK gives this text. It
// is a string literal, so it stays valid after the error is finished with.
const char* zip_error_strerror(zip_error_t* error) {
    auto* real = zipEntry<&zip_error_strerror>("zip_error_strerror");
    return real ? real(error) : "libzip could not be loaded";
}

// Gives the new entry's index, which may be 0, so only a negative value is a failure. On success
// the archive takes over the source; on failure, the fallback included, the caller still has to
// free it.
zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags) {
    auto* real = zipEntry<&zip_file_add>("zip_file_add");
    return real ? real(archive, name, source, flags) : -1;
}

int zip_file_set_dostime(zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date, zip_flags_t flags) {
    auto* real = zipEntry<&zip_file_set_dostime>("zip_file_set_dostime");
    return real ? real(archive, index, time, date, flags) : -1;
}

int zip_file_set_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t system,
                                     zip_uint32_t attributes) {
    auto* real = zipEntry<&zip_file_set_external_attributes>("zip_file_set_external_attributes");
    return real ? real(archive, index, flags, system, attributes) : -1;
}

// The error argument is optional, hence the test before the copy. On a null result the source has
// not been taken over and remains the caller's to free.
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    auto* real = zipEntry<&zip_open_from_source>("zip_open_from_source");
    if (real) return real(source, flags, error);
    if (error) *error = *unavailable();
    return nullptr;
}

int zip_set_file_compression(zip_t* archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
    auto* real = zipEntry<&zip_set_file_compression>("zip_set_file_compression");
    return real ? real(archive, index, method, level) : -1;
}

// There is no error argument here: the reason for a null is asked of the archive through
// zip_get_error, whose own fallback then answers.
zip_source_t* zip_source_buffer(zip_t* archive, const void* data, zip_uint64_t length, int freeing) {
    auto* real = zipEntry<&zip_source_buffer>("zip_source_buffer");
    return real ? real(archive, data, length, freeing) : nullptr;
}

// The fallback does not touch data, so even with freeing set the buffer still belongs to the
// caller after a null result.
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int freeing, zip_error_t* error) {
    auto* real = zipEntry<&zip_source_buffer_create>("zip_source_buffer_create");
    if (real) return real(data, length, freeing, error);
    if (error) *error = *unavailable();
    return nullptr;
}

int zip_source_close(zip_source_t* source) {
    auto* real = zipEntry<&zip_source_close>("zip_source_close");
    return real ? real(source) : -1;
}

zip_error_t* zip_source_error(zip_source_t* source) {
    auto* real = zipEntry<&zip_source_error>("zip_source_error");
    return real ? real(source) : unavailable();
}

// A null source is skipped here, so cleanup after a failed create needs no test of its own.
void zip_source_free(zip_source_t* source) {
    if (auto* real = zipEntry<&zip_source_free>("zip_source_free"); real && source) real(source);
}

// Adds a reference. A source that is to be read after zip_close needs one, since closing the
// archive drops the archive's own.
void zip_source_keep(zip_source_t* source) {
    if (auto* real = zipEntry<&zip_source_keep>("zip_source_keep")) real(source);
}

int zip_source_open(zip_source_t* source) {
    auto* real = zipEntry<&zip_source_open>("zip_source_open");
    return real ? real(source) : -1;
}

// Zero is the end of the data and -1 a failure, so a loop that stops at either has to look at
// which one it got.
zip_int64_t zip_source_read(zip_source_t* source, void* data, zip_uint64_t length) {
    auto* real = zipEntry<&zip_source_read>("zip_source_read");
    return real ? real(source, data, length) : -1;
}

int zip_source_stat(zip_source_t* source, zip_stat_t* stat) {
    auto* real = zipEntry<&zip_source_stat>("zip_source_stat");
    return real ? real(source, stat) : -1;
}

// A zeroed struct has an empty valid mask, which tells a reader that none of the other fields has
// been filled in.
void zip_stat_init(zip_stat_t* stat) {
    if (auto* real = zipEntry<&zip_stat_init>("zip_stat_init")) return real(stat);
    *stat = zip_stat_t{};
}

// From here on the entries follow OpenSSL's convention, the reverse of libzip's: 1 is success and
// 0 failure. That is why the int fallbacks below are 0 where those above are -1.
const EVP_MD* EVP_sha256() {
    auto* real = cryptoEntry<&EVP_sha256>("EVP_sha256");
    return real ? real() : nullptr;
}

EVP_MD_CTX* EVP_MD_CTX_new() {
    auto* real = cryptoEntry<&EVP_MD_CTX_new>("EVP_MD_CTX_new");
    return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
    if (auto* real = cryptoEntry<&EVP_MD_CTX_free>("EVP_MD_CTX_free"); real && context) real(context);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
    auto* real = cryptoEntry<&EVP_DigestInit_ex>("EVP_DigestInit_ex");
    return real ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t length) {
    auto* real = cryptoEntry<&EVP_DigestUpdate>("EVP_DigestUpdate");
    return real ? real(context, data, length) : 0;
}

// The fallback writes neither digest nor length, so both are meaningless unless the result was 1.
int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length) {
    auto* real = cryptoEntry<&EVP_DigestFinal_ex>("EVP_DigestFinal_ex");
    return real ? real(context, digest, length) : 0;
}

// The signature layer's Ed25519 entries and the memory buffers its keys are
// read through.
const BIO_METHOD* BIO_s_mem() {
    auto* real = cryptoEntry<&BIO_s_mem>("BIO_s_mem");
    return real ? real() : nullptr;
}

// type is null when BIO_s_mem found no library; the call ends here with a null buffer instead of
// passing that null on.
BIO* BIO_new(const BIO_METHOD* type) {
    auto* real = cryptoEntry<&BIO_new>("BIO_new");
    return real && type ? real(type) : nullptr;
}

// The BIO reads the bytes in place, so the buffer has to outlive it.
BIO* BIO_new_mem_buf(const void* buffer, int length) {
    auto* real = cryptoEntry<&BIO_new_mem_buf>("BIO_new_mem_buf");
    return real ? real(buffer, length) : nullptr;
}

// OpenSSL's header builds macros such as BIO_get_mem_data on this function, so it can be needed
// although no caller names it. The fallback leaves argument unwritten, and a length read this way
// is 0.
long BIO_ctrl(BIO* bio, int command, long number, void* argument) {
    auto* real = cryptoEntry<&BIO_ctrl>("BIO_ctrl");
    return real ? real(bio, command, number, argument) : 0;
}

int BIO_free(BIO* bio) {
    auto* real = cryptoEntry<&BIO_free>("BIO_free");
    return real && bio ? real(bio) : 0;
}

EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** key, pem_password_cb* callback, void* context) {
    auto* real = cryptoEntry<&PEM_read_bio_PrivateKey>("PEM_read_bio_PrivateKey");
    return real ? real(bio, key, callback, context) : nullptr;
}

int PEM_write_bio_PrivateKey(BIO* bio, const EVP_PKEY* key, const EVP_CIPHER* cipher, const unsigned char* passphrase,
                             int length, pem_password_cb* callback, void* context) {
    auto* real = cryptoEntry<&PEM_write_bio_PrivateKey>("PEM_write_bio_PrivateKey");
    return real ? real(bio, key, cipher, passphrase, length, callback, context) : 0;
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new_id(int id, ENGINE* engine) {
    auto* real = cryptoEntry<&EVP_PKEY_CTX_new_id>("EVP_PKEY_CTX_new_id");
    return real ? real(id, engine) : nullptr;
}

void EVP_PKEY_CTX_free(EVP_PKEY_CTX* context) {
    if (auto* real = cryptoEntry<&EVP_PKEY_CTX_free>("EVP_PKEY_CTX_free"); real && context) real(context);
}

// OpenSSL may also answer with a negative number here, so success is a result above zero, not
// merely a nonzero one. The same holds for EVP_PKEY_keygen.
int EVP_PKEY_keygen_init(EVP_PKEY_CTX* context) {
    auto* real = cryptoEntry<&EVP_PKEY_keygen_init>("EVP_PKEY_keygen_init");
    return real ? real(context) : 0;
}

int EVP_PKEY_keygen(EVP_PKEY_CTX* context, EVP_PKEY** key) {
    auto* real = cryptoEntry<&EVP_PKEY_keygen>("EVP_PKEY_keygen");
    return real ? real(context, key) : 0;
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* engine, const unsigned char* key, size_t length) {
    auto* real = cryptoEntry<&EVP_PKEY_new_raw_public_key>("EVP_PKEY_new_raw_public_key");
    return real ? real(type, engine, key, length) : nullptr;
}

// length is both input and output: the room in bytes on entry, the size written on return. The
// fallback leaves it at the room, so it says nothing after a 0.
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* key, unsigned char* bytes, size_t* length) {
    auto* real = cryptoEntry<&EVP_PKEY_get_raw_public_key>("EVP_PKEY_get_raw_public_key");
    return real ? real(key, bytes, length) : 0;
}

// EVP_PKEY_NONE equals no real key type, so a comparison with the expected type fails when there
// is no library.
int EVP_PKEY_get_id(const EVP_PKEY* key) {
    auto* real = cryptoEntry<&EVP_PKEY_get_id>("EVP_PKEY_get_id");
    return real ? real(key) : EVP_PKEY_NONE;
}

void EVP_PKEY_free(EVP_PKEY* key) {
    if (auto* real = cryptoEntry<&EVP_PKEY_free>("EVP_PKEY_free"); real && key) real(key);
}

// For Ed25519 type has to be null, because the algorithm does its own hashing.
int EVP_DigestSignInit(EVP_MD_CTX* context, EVP_PKEY_CTX** keyContext, const EVP_MD* type, ENGINE* engine,
                       EVP_PKEY* key) {
    auto* real = cryptoEntry<&EVP_DigestSignInit>("EVP_DigestSignInit");
    return real ? real(context, keyContext, type, engine, key) : 0;
}

int EVP_DigestSign(EVP_MD_CTX* context, unsigned char* signature, size_t* signatureLength, const unsigned char* data,
                   size_t length) {
    auto* real = cryptoEntry<&EVP_DigestSign>("EVP_DigestSign");
    return real ? real(context, signature, signatureLength, data, length) : 0;
}

int EVP_DigestVerifyInit(EVP_MD_CTX* context, EVP_PKEY_CTX** keyContext, const EVP_MD* type, ENGINE* engine,
                         EVP_PKEY* key) {
    auto* real = cryptoEntry<&EVP_DigestVerifyInit>("EVP_DigestVerifyInit");
    return real ? real(context, keyContext, type, engine, key) : 0;
}

// Only 1 means that the signature matches. Without the library the answer is 0, the same as for a
// mismatch, and OpenSSL may give a negative number for other errors.
int EVP_DigestVerify(EVP_MD_CTX* context, const unsigned char* signature, size_t signatureLength,
                     const unsigned char* data, size_t length) {
    auto* real = cryptoEntry<&EVP_DigestVerify>("EVP_DigestVerify");
    return real ? real(context, signature, signatureLength, data, length) : 0;
}

}  // extern "C"
