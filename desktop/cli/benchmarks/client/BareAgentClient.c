// The least a program can do for one request on the agent socket, as the
// baseline of the tool's whole run: connect, write one frame, read the reply
// frame, print its body. C and libc alone, so its start is the floor of any
// process on this machine.
//   velko-bare-agent-client SOCKET BODY
// Exit 0 with the reply's body on standard output; 1 when the exchange failed.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int readAll(int fd, unsigned char* into, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, into, size);
        if (got <= 0) return 0;
        into += got;
        size -= (size_t)got;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strcpy(address.sun_path, argv[1]);
    const size_t length = strlen(argv[2]);
    static unsigned char frame[65536];
    if (length + 4 > sizeof frame) return 2;
    frame[0] = (unsigned char)(length >> 24);
    frame[1] = (unsigned char)(length >> 16);
    frame[2] = (unsigned char)(length >> 8);
    frame[3] = (unsigned char)length;
    memcpy(frame + 4, argv[2], length);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    if (write(fd, frame, length + 4) != (ssize_t)(length + 4)) return 1;
    unsigned char header[4];
    if (!readAll(fd, header, 4)) return 1;
    const uint32_t reply =
        ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) | ((uint32_t)header[2] << 8) | header[3];
    if (reply > sizeof frame || !readAll(fd, frame, reply)) return 1;
    close(fd);
    return write(STDOUT_FILENO, frame, reply) == (ssize_t)reply ? 0 : 1;
}
