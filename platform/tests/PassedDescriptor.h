#pragma once
// Hands a descriptor to another process over a local socket (SCM_RIGHTS),
// as an attacker passes on a connection it holds. Both ends block; a failure
// sends nothing or receives -1. Not thread-safe on one socket.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace platform::testing {

// One byte of data with room for one descriptor beside it.
struct DescriptorMessage {
    char byte = 'f';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

inline void sendDescriptor(int over, int fd) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ::sendmsg(over, &sent.message, 0);
}

inline int receiveDescriptor(int over) {
    DescriptorMessage received;
    if (::recvmsg(over, &received.message, 0) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&received.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

}  // namespace platform::testing
