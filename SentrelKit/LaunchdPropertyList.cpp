/*
 * Builds the whole property list as one string from fixed lines and the struct's fields; a refused
 * value throws out of xml(), so no partial list is returned.
 */
#include "SentrelKit/LaunchdPropertyList.h"

#include <stdexcept>

namespace SentrelKit {

namespace {

// Works character by character, so text that is already escaped gets escaped a second time; pass
// raw values.
std::string text(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\n':
            case '\r':
            case '\0':
                throw std::invalid_argument("a job property with a line break");
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The key goes out as given and has to be a literal that needs no escaping.
std::string string(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + text(value) + "</string>\n";
}

}  // namespace

std::string LaunchdPropertyList::xml() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n";
    out += string("Label", label);
    out += "<key>ProgramArguments</key><array>";
    for (const auto& argument : programArguments) out += "<string>" + text(argument) + "</string>";
    out += "</array>\n";
    out += "<key>RunAtLoad</key><true/>\n";
    // With SuccessfulExit false, launchd starts the job again after a failed exit, while a run
    // that ends with 0 stays ended.
    out += "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n";
    out += "<key>ThrottleInterval</key><integer>" + std::to_string(throttleInterval) + "</integer>\n";
    // The mask is written in decimal: 63 is octal 077, so files the job creates carry no
    // permissions for group or others.
    out += "<key>Umask</key><integer>63</integer>\n";
    if (workingDirectory) out += string("WorkingDirectory", *workingDirectory);
    out += string("StandardOutPath", "/dev/null");
    out += string("StandardErrorPath", "/dev/null");
    out += "</dict></plist>\n";
    return out;
}

}  // namespace SentrelKit
