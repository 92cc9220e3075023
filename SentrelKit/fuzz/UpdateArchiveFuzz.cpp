// An update archive is unpacked as root: any bytes must give a tree inside
// the destination or an updateInvalid refusal (or a file-system error),
// never a crash, another error or a file outside the destination.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Brisko/UpdateManifest.h"
#include "SentrelKit/UpdateArchive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string pattern = (fs::temp_directory_path() / "velko-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 0;
    const fs::path folder = pattern;
    std::ofstream(folder / "archive.zip", std::ios::binary).write(reinterpret_cast<const char*>(data), size);
    fs::create_directory(folder / "out");
    try {
        SentrelKit::UpdateArchive::extract(folder / "archive.zip", folder / "out",
                                           {.maxEntries = 64, .maxBytes = 1 << 20});
    } catch (const Brisko::UpdateError& error) {
        if (error.failure() != Brisko::UpdateFailure::updateInvalid) __builtin_trap();
    } catch (const std::system_error&) {}
    std::size_t outside = 0;
    for (const auto& item : fs::directory_iterator(folder)) outside += item.path().filename() != "out";
    if (outside != 1) __builtin_trap();  // only archive.zip beside the output
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
