// A preload library that tells, as its host process ends, whether the host
// was dumpable then: it writes PR_GET_DUMPABLE's answer ("0" or "1") to the
// file named by VELKO_DUMPABLE_REPORT.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cstdlib>

namespace {

__attribute__((destructor)) void report() {
    const char* path = std::getenv("VELKO_DUMPABLE_REPORT");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char answer = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? '0' : '1';
    if (::write(fd, &answer, 1) != 1) {}
    ::close(fd);
}

}  // namespace
