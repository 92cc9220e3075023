/*
 * Tests how platform/SystemInfo.h turns small KEY=value files into a device name and an operating
 * system version. Both table tests work the same way: they rewrite one file in a temporary folder,
 * pass its path to the function and compare the result. The fallback values are read from the
 * running kernel, so the expectations hold on whatever machine runs them. The text cutter behind
 * the device name is also tested on its own with malformed UTF-8.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "platform/tests/TempFolder.h"

namespace {

TEST(DeviceName, ThePrettyNameFirstThenTheHostNameCutOnCharacters) {
    platform::testing::TempFolder folder;
    const auto file = folder.path() / "machine-info";
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the function under test opens the file.
    const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string hostName = platform::firstCharacters(host, 80);

    struct Row {
        std::string file;
        std::string expected;
    };
    const std::string eighty(80, 'a');
    // 79 ASCII letters and a two-byte letter end exactly at 80 characters.
    const std::string cyrillic = std::string(79, 'b') + "\xD0\x96" + "\xD0\x96";
    // The Cyrillic row holds 81 characters in 83 bytes, and its expected 80 characters take 81
    // bytes. A cut at 80 bytes would split the last letter.
    const Row rows[] = {
        {"PRETTY_HOSTNAME=\"Alice's \\\"Mac\\\"\"\n", "Alice's \"Mac\""},
        {"ICON_NAME=computer\nPRETTY_HOSTNAME='Office'\n", "Office"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=" + eighty + "zz\n", eighty},
        {"PRETTY_HOSTNAME=\"" + cyrillic + "\"\n", std::string(79, 'b') + "\xD0\x96"},
        // Not UTF-8, unterminated or empty: the kernel's name.
        {"PRETTY_HOSTNAME=\"\xFF\xFE\"\n", hostName},
        {"PRETTY_HOSTNAME=\"open\n", hostName},
        {"PRETTY_HOSTNAME=\n", hostName},
        {"", hostName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        write(row.file);
        EXPECT_EQ(platform::deviceName(file), row.expected);
    }
    EXPECT_EQ(platform::deviceName(folder.path() / "missing"), hostName);
}

TEST(DeviceName, FirstCharactersRefusesBrokenText) {
    EXPECT_EQ(platform::firstCharacters("abc", 2), "ab");
    // The limit counts characters, not bytes: one character here is three bytes.
    EXPECT_EQ(platform::firstCharacters("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
    // From here on the limit of 5 is above the text's length, so the empty result comes from the
    // bad encoding and not from the cut.
    EXPECT_EQ(platform::firstCharacters("\xE2\x82", 5), "");          // cut sequence
    EXPECT_EQ(platform::firstCharacters("\xC0\xAF", 5), "");          // overlong
    EXPECT_EQ(platform::firstCharacters("\xED\xA0\x80", 5), "");      // surrogate
    EXPECT_EQ(platform::firstCharacters("\xF4\x90\x80\x80", 5), "");  // past U+10FFFF
}

TEST(OperatingSystemVersion, ThePrettyNameElseNameAndVersionElseTheKernel) {
    platform::testing::TempFolder folder;
    const auto file = folder.path() / "os-release";
    const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    const std::string kernel = std::string(name.sysname) + " " + name.release;
    struct Row {
        std::string file;
        std::string expected;
    };
    // A name without a version is not enough, so NAME=Debian alone gives the kernel's text. The
    // row of NUL bytes passes its length, since a plain literal would end at the first NUL.
    const Row rows[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39"},
        {"NAME=Arch\\ Linux\nVERSION_ID=rolling\n", "Arch Linux rolling"},
        // An odd pretty name gives way to the name and version.
        {"PRETTY_NAME=\"\xFF\xFE\"\nNAME=Debian\nVERSION_ID=12\n", "Debian 12"},
        {"PRETTY_NAME=\"open\nNAME=Debian\nVERSION_ID=12\n", "Debian 12"},
        {"PRETTY_NAME=\"tab\there\"\nNAME=Debian\nVERSION_ID=12\n", "Debian 12"},
        {"PRETTY_NAME=" + std::string(200, 'x') + "\n", std::string(128, 'x')},
        // Neither: the kernel.
        {"NAME=Debian\n", kernel},
        {"", kernel},
        {std::string("\0\0\0", 3), kernel},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        write(row.file);
        EXPECT_EQ(platform::operatingSystemVersion(file), row.expected);
    }
    EXPECT_EQ(platform::operatingSystemVersion(folder.path() / "missing"), kernel);
    // A folder in place of the file ends in the same fallback as a missing file.
    EXPECT_EQ(platform::operatingSystemVersion(folder.path()), kernel);
}

}  // namespace
