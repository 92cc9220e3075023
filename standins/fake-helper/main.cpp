// velko-fake-helper: listens on a Unix-domain socket path as the helper's
// control socket would and answers each connection once.
//
//   velko-fake-helper --socket PATH [--record FILE] [--ready FILE] [--reply TEXT]
//                     [--announce N] [--silent] [--refuse] [--count N] [--script FILE]
//
// Per connection it reads one frame (a 4-byte big-endian length, then the
// body), appends the exact bytes it received (length and body) to FILE, and
// answers with one frame holding TEXT. --announce sends N as the length
// instead of TEXT's (0 for an empty frame, more than TEXT's for a reply cut
// short); --silent never answers and keeps the connection open until the
// peer goes; --refuse closes the connection once the request is read, with
// no answer, as the helper does to a client it does not trust. --script answers connection K with line K of FILE (the
// last line again once they run out; a line "SILENT" is silent). Once it listens it creates the --ready file. It serves
// N connections (default: until killed), removes the socket file when it ends, and writes nothing but its own errors to
// standard error. The socket file is created with mode 0666 so that a test
// can point a client of another user at it; the folder decides who reaches it.
#include <asio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using asio::local::stream_protocol;

struct Options {
    std::string socket;
    std::string record;
    std::string ready;
    std::string reply = R"({"version":1,"phase":"disconnected"})";
    std::optional<std::uint32_t> announce;
    bool silent = false;
    bool refuse = false;
    std::optional<long> count;
    std::vector<std::string> script;
};

int usage() {
    std::cerr << "usage: velko-fake-helper --socket PATH [--record FILE] [--ready FILE] [--reply TEXT] [--announce N]"
                 " [--silent] [--refuse] [--count N] [--script FILE]\n";
    return 2;
}

std::string frameHeader(std::uint32_t length) {
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[std::size_t(i)] = char((length >> (24 - 8 * i)) & 0xFF);
    return header;
}

void serve(stream_protocol::socket socket, const Options& options, long index) {
    std::error_code error;
    std::string received(4, '\0');
    asio::read(socket, asio::buffer(received), error);
    if (error) return;
    std::uint32_t length = 0;
    for (unsigned char byte : received) length = (length << 8) | byte;
    // The stand-in reads what it is given, up to the helper's own limit.
    if (length > 65536) return;
    std::string body(length, '\0');
    asio::read(socket, asio::buffer(body), error);
    received += body.substr(0, body.size());
    if (!options.record.empty()) {
        std::ofstream out(options.record, std::ios::app | std::ios::binary);
        out << received;
    }
    if (error || options.refuse) return;
    std::string reply = options.reply;
    bool silent = options.silent;
    if (!options.script.empty()) {
        reply = options.script[std::min<std::size_t>(std::size_t(index), options.script.size() - 1)];
        silent = reply == "SILENT";
    }
    if (silent) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), error);  // until the peer goes
        return;
    }
    std::string frame = frameHeader(options.announce.value_or(std::uint32_t(reply.size()))) + reply;
    asio::write(socket, asio::buffer(frame), error);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--silent") {
            options.silent = true;
            continue;
        }
        if (option == "--refuse") {
            options.refuse = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--socket") {
            options.socket = value;
        } else if (option == "--record") {
            options.record = value;
        } else if (option == "--ready") {
            options.ready = value;
        } else if (option == "--script") {
            std::ifstream in(value);
            for (std::string line; std::getline(in, line);) options.script.push_back(line);
            if (options.script.empty()) return usage();
        } else if (option == "--reply") {
            options.reply = value;
        } else if (option == "--announce" || option == "--count") {
            long number = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (ec != std::errc() || end != value.data() + value.size() || number < 0 || number > 0xFFFFFFFFL)
                return usage();
            if (option == "--announce")
                options.announce = std::uint32_t(number);
            else
                options.count = number;
        } else {
            return usage();
        }
    }
    if (options.socket.empty()) return usage();

    try {
        asio::io_context context;
        ::unlink(options.socket.c_str());
        stream_protocol::acceptor acceptor(context, stream_protocol::endpoint(options.socket));
        ::chmod(options.socket.c_str(), 0666);
        if (!options.ready.empty()) std::ofstream(options.ready) << "ready\n";
        std::vector<std::thread> connections;
        for (long served = 0; !options.count || served < *options.count; ++served) {
            stream_protocol::socket socket(context);
            acceptor.accept(socket);
            connections.emplace_back(serve, std::move(socket), std::cref(options), served);
        }
        for (auto& thread : connections) thread.join();
        ::unlink(options.socket.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velko-fake-helper: " << e.what() << "\n";
        return 1;
    }
}
