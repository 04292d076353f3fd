#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.hpp"
#include "fd_io.hpp"

namespace pelora_cli {
namespace {

// The one temporary file a run may leave behind if a signal ends it.
char pendingTemp[4096];

extern "C" void removePendingAndDie(int sig) {
    if (pendingTemp[0] != '\0') unlink(pendingTemp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void guardAgainstSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) std::signal(sig, removePendingAndDie);
    // Past a file size limit a write then fails with EFBIG, and the run ends
    // through its error path, temporary file removed, instead of being killed.
    std::signal(SIGXFSZ, SIG_IGN);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int makeTemp(std::string& pathTemplate) {
    std::vector<char> buffer(pathTemplate.begin(), pathTemplate.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd >= 0) pathTemplate.assign(buffer.data());
    return fd;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    guardAgainstSignals();
    toStdout_ = path == "-";
    if (toStdout_) {
        const char* tmp = std::getenv("TMPDIR");
        tempPath_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelora-XXXXXX";
        fd_ = makeTemp(tempPath_);
        if (fd_ < 0) throw CliError(about(tempPath_, std::string("cannot create a spool file: ") + std::strerror(errno)));
        unlink(tempPath_.c_str());
        tempPath_.clear();
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw CliError(about(path, "is a directory"));
    tempPath_ = folderOf(path) + "/." + baseOf(path) + ".pelora-XXXXXX";
    fd_ = makeTemp(tempPath_);
    if (fd_ < 0) throw CliError(about(path, std::string("cannot create: ") + std::strerror(errno)));
    std::strncpy(pendingTemp, tempPath_.c_str(), sizeof pendingTemp - 1);
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !tempPath_.empty()) unlink(tempPath_.c_str());
    pendingTemp[0] = '\0';
}

void OutputFile::commit() {
    if (toStdout_) {
        if (lseek(fd_, 0, SEEK_SET) < 0) throw CliError(about("-", std::strerror(errno)));
        readAll(fd_, "-", [](const char* data, std::size_t n) { writeAll(STDOUT_FILENO, data, n, "-"); });
        committed_ = true;
        return;
    }
    if (close(fd_) != 0) {
        fd_ = -1;
        throw CliError(about(path_, std::string("cannot write: ") + std::strerror(errno)));
    }
    fd_ = -1;
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        throw CliError(about(path_, std::string("cannot rename the finished output into place: ") +
                                        std::strerror(errno)));
    }
    committed_ = true;
    pendingTemp[0] = '\0';
}

}  // namespace pelora_cli
