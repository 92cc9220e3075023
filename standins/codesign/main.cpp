// codesign: the project's stand-in for the platform's code-signing tool.
//
//   codesign keygen --team TEAM --key KEY.pem --team-keys FILE
//       makes an Ed25519 key (kept when KEY.pem already exists) and writes the
//       team-keys file that trusts it
//   codesign sign --key KEY.pem --team TEAM --identifier ID PATH...
//       writes the detached signature of each file or bundle folder
//   codesign verify --team-keys FILE [--requirement TEXT] [--deep] PATH...
//       exits 0 only when every path is validly signed (and meets TEXT)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"

namespace {

// Turns one command line into one of three actions and an exit status. main takes the command from
// argv[1], parse sorts the remaining words into an Arguments value, and the chosen function checks
// that its required options are present before it touches a file. sign reads the private key file
// that keygen writes, and verify reads the team-keys file holding the public half. Bad usage ends
// with 2; a refusal or an exception ends with 1.
int usage() {
    std::cerr << "usage: codesign keygen --team TEAM --key KEY.pem --team-keys FILE\n"
                 "       codesign sign --key KEY.pem --team TEAM --identifier ID PATH...\n"
                 "       codesign verify --team-keys FILE [--requirement TEXT] [--deep] PATH...\n";
    return 2;
}

struct Arguments {
    std::map<std::string, std::string> options;
    bool deep = false;
    std::vector<std::string> paths;
};

// Fails only when the last word is an option still waiting for its value. Every option but --deep
// takes the next word whatever it looks like: "--key --deep" stores "--deep" under "key" and
// leaves deep false. A repeated option keeps its last value, and unknown names are stored without
// complaint.
bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--deep") {
            out.deep = true;
        } else if (argument.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return false;
            out.options[argument.substr(2)] = argv[++i];
        } else {
            out.paths.push_back(argument);
        }
    }
    return true;
}

// Null means the option was not given; one given as an empty string yields a pointer to that
// string. The pointer leads into the options map, so it must not outlive the Arguments.
const std::string* option(const Arguments& arguments, const std::string& name) {
    auto it = arguments.options.find(name);
    return it == arguments.options.end() ? nullptr : &it->second;
}

int keygen(const Arguments& arguments) {
    auto team = option(arguments, "team");
    auto keyFile = option(arguments, "key");
    auto teamKeysFile = option(arguments, "team-keys");
    if (!team || !keyFile || !teamKeysFile || !arguments.paths.empty()) return usage();
    if (!platform::isTeamIdentifier(*team)) {
        std::cerr << "codesign: malformed team identifier: " << *team << "\n";
        return 2;
    }
    platform::SigningKey key;
    // Keeping an existing key lets signatures already made with it match the team-keys file
    // written below.
    if (std::filesystem::exists(*keyFile)) {
        key = platform::signingKeyFromPem(platform::readFile(*keyFile, 64 * 1024));
    } else {
        key = platform::generateSigningKey();
        // Only the owner gets at the private key; the team-keys file carries the public one and is
        // readable by all.
        platform::createDirectories(std::filesystem::path(*keyFile).parent_path(), 0700);
        platform::writeFileAtomically(*keyFile, key.privateKeyPem, 0600);
    }
    // Starts empty, so the file written from it replaces an earlier one and lists just this team.
    platform::TeamKeys keys;
    keys.add(*team, key.publicKey);
    platform::createDirectories(std::filesystem::path(*teamKeysFile).parent_path(), 0755);
    platform::writeFileAtomically(*teamKeysFile, keys.encode(), 0644);
    return 0;
}

int sign(const Arguments& arguments) {
    auto team = option(arguments, "team");
    auto keyFile = option(arguments, "key");
    auto identifier = option(arguments, "identifier");
    if (!team || !keyFile || !identifier || arguments.paths.empty()) return usage();
    auto key = platform::signingKeyFromPem(platform::readFile(*keyFile, 64 * 1024));
    // An exception ends the loop, leaving the paths before it already signed.
    for (const auto& path : arguments.paths) platform::signCode(path, *identifier, *team, key);
    return 0;
}

int verify(const Arguments& arguments) {
    auto teamKeysFile = option(arguments, "team-keys");
    if (!teamKeysFile || arguments.paths.empty()) return usage();
    auto keys = platform::TeamKeys::load(*teamKeysFile);
    if (!keys) {
        std::cerr << "codesign: unusable team-keys file: " << *teamKeysFile << "\n";
        return 1;
    }
    std::optional<platform::CodeRequirement> requirement;
    if (auto text = option(arguments, "requirement")) {
        requirement = platform::CodeRequirement::parse(*text);
        // Unknown text ends the run before a path is checked, instead of verifying as if no
        // requirement had been given.
        if (!requirement) {
            std::cerr << "codesign: unknown requirement text\n";
            return 1;
        }
    }
    // Once 1 it stays 1, yet the loop goes on: with the second of three paths refused, all three
    // are reported and the result is 1.
    int status = 0;
    for (const auto& path : arguments.paths) {
        auto verdict = platform::verifyCode(path, requirement ? &*requirement : nullptr, *keys, arguments.deep);
        if (verdict.satisfied()) {
            std::cout << path << ": valid, identifier " << verdict.signature()->identifier << ", team "
                      << verdict.signature()->team << "\n";
        } else {
            std::cerr << path << ": refused (" << platform::toString(verdict.failure()) << ")\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    Arguments arguments;
    if (!parse(argc, argv, arguments)) return usage();
    try {
        if (command == "keygen") return keygen(arguments);
        if (command == "sign") return sign(arguments);
        if (command == "verify") return verify(arguments);
    } catch (const std::exception& error) {
        std::cerr << "codesign: " << error.what() << "\n";
        return 1;
    }
    return usage();
}
