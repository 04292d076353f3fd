#pragma once
#include <stdexcept>
#include <string>

namespace pelora::media {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failure to report as one line on stderr, with the exit status to end with.
struct MediaError : std::runtime_error {
    MediaError(const std::string& message, int exitStatus = kExitFailure)
        : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// "name: reason" for an input, "-" named standard input.
inline std::string about(const std::string& path, const std::string& reason) {
    return (path == "-" ? std::string("standard input") : path) + ": " + reason;
}

// "name: reason" for an output, "-" named standard output.
inline std::string aboutOutput(const std::string& path, const std::string& reason) {
    return (path == "-" ? std::string("standard output") : path) + ": " + reason;
}

}  // namespace pelora::media
