// The page's files, compiled into the app as one read-only table (made by build.mjs
// from src/, styles/, art/ and the fonts). Each value is the file as a Brotli stream;
// `size` is the file's own length. Immutable for the life of the process and safe to
// read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace wrenfield::assets {

struct Asset {
    std::string_view key;           // the URL path, "/index.html" or "/assets/<name>-<tag>.<ext>"
    std::string_view content_type;  // as sent with the file
    std::span<const unsigned char> brotli;
    std::size_t size;
};

std::span<const Asset> table();

// The page script's digest in the form a content-security policy takes as a script
// source ("'sha256-…'"), for every HTML page.
std::span<const std::string_view> script_hashes();

}  // namespace wrenfield::assets
