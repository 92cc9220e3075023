#include "platform/TreeMove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/tests/NamespaceForTest.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Two tmpfs mounts in this test's private mount namespace, so every move
// between them crosses file systems. The mounts go with the namespace.
class TwoFileSystems : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace";
        for (const auto& side : {here, there}) {
            fs::create_directory(side);
            if (::mount("tmpfs", side.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs";
        }
    }
    void TearDown() override {
        for (const auto& side : {here, there}) ::umount2(side.c_str(), MNT_DETACH);
    }

    // A small bundle: a folder, a file with its own mode, a link.
    fs::path bundle(const std::string& name = "A.app") {
        const auto root = here / name;
        fs::create_directories(root / "Contents/MacOS");
        std::ofstream(root / "Contents/Info.plist") << "info";
        std::ofstream(root / "Contents/MacOS/Main") << "#!/bin/sh\n";
        ::chmod((root / "Contents/MacOS/Main").c_str(), 0751);
        fs::create_symlink("MacOS/Main", root / "Contents/current");
        return root;
    }

    platform::testing::TempFolder temp;
    fs::path here = temp / "here";
    fs::path there = temp / "there";
};

TEST_F(TwoFileSystems, AMoveCopiesTheTreeWholeAndThenRemovesTheSource) {
    const auto from = bundle();
    const auto to = there / "A.app";
    platform::TreeMove::move(from, to);
    EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
    EXPECT_EQ(slurp(to / "Contents/Info.plist"), "info");
    EXPECT_EQ(fs::read_symlink(to / "Contents/current"), "MacOS/Main");
    struct stat st {};
    ASSERT_EQ(::stat((to / "Contents/MacOS/Main").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_FALSE(fs::exists(platform::TreeMove::partialCopy(to)));
    EXPECT_FALSE(fs::exists(platform::TreeMove::movedSource(from)));
}

TEST_F(TwoFileSystems, APipeInTheTreeIsRefusedAndTheSourceStaysWhole) {
    const auto from = bundle();
    ASSERT_EQ(::mkfifo((from / "Contents/pipe").c_str(), 0600), 0);
    const auto to = there / "A.app";
    try {
        platform::TreeMove::move(from, to);
        ADD_FAILURE() << "a pipe was moved";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTSUP) << error.what();
    }
    EXPECT_EQ(slurp(from / "Contents/Info.plist"), "info");
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(platform::TreeMove::partialCopy(to)));
}

// A process of the same user swaps a FIFO in for a file of the tree and back
// again, as fast as it can, while the tree is moved over and over. The FIFO
// always has a writer that holds "FIFO" for it, so a mover that opens it as
// if it were the file it listed does not hang here but copies those bytes:
// every move must either refuse or copy only the real file.
TEST_F(TwoFileSystems, AFifoSwappedInForAFileIsNeverOpenedAsTheFile) {
    const auto from = bundle();
    const auto target = from / "Contents/Info.plist";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Made beside the tree, on its file system, and renamed into it.
        const auto fifo = here / "fifo";
        const auto file = here / "file";
        while (!stop.load()) {
            if (::mkfifo(fifo.c_str(), 0600) != 0) continue;
            const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0 && ::write(writer, "FIFO", 4) == 4) ::rename(fifo.c_str(), target.c_str());
            const int plain = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (plain >= 0) {
                if (::write(plain, "info", 4) == 4) ::rename(file.c_str(), target.c_str());
                ::close(plain);
            }
            if (writer >= 0) ::close(writer);
            ::unlink(fifo.c_str());
        }
    });
    const auto to = there / "A.app";
    int moved = 0;
    int refused = 0;
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        try {
            platform::TreeMove::move(from, to);
        } catch (const std::system_error& error) {
            ++refused;
            EXPECT_EQ(error.code().value(), ENOTSUP) << error.what();
            EXPECT_FALSE(fs::exists(platform::TreeMove::partialCopy(to)));
            continue;
        }
        ++moved;
        EXPECT_EQ(slurp(to / "Contents/Info.plist"), "info") << "round " << round;
        // The tree comes back whole, in one rename, for the next round; the
        // swapper's steps miss meanwhile.
        fs::remove_all(to);
        fs::rename(bundle("B.app"), from);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(moved + refused, 0);
}

}  // namespace
