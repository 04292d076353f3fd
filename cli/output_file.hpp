#pragma once
// Output that appears whole or not at all: written to a temporary file in the
// destination's folder and renamed into place only when complete. Standard
// output that cannot seek is spooled through an unlinked temporary file.

#include <string>

namespace pelora_cli {

class OutputFile {
public:
    // Throws CliError when the temporary file cannot be made.
    explicit OutputFile(const std::string& path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Makes the output visible: rename into place, or copy the spool to stdout.
    void commit();

private:
    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    bool toStdout_ = false;
    bool committed_ = false;
};

}  // namespace pelora_cli
