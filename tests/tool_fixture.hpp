#pragma once
// The fixture of the tool's tests, which run the pelora program (PELORA_CLI):
// a folder of its own for each test, and runs with their exit status and
// standard error.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

struct ToolRun {
    int status;  // as a shell gives it: 128 + the signal for a killed run
    std::string err;
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("pelora-" + std::string(test->test_suite_name()) + "-" + std::to_string(getpid()) + "-" + test->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Standard error of a finished run, read and removed.
    std::string takeStderr() const {
        const std::string errFile = path("stderr.txt");
        std::ifstream in(errFile);
        std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(errFile);
        return err;
    }

    // Runs a shell command line whose last command is the tool, its
    // standard error collected.
    ToolRun shell(const std::string& command) const {
        const int raw = std::system((command + " 2> " + path("stderr.txt")).c_str());
        const std::string err = takeStderr();
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), err};
    }

    std::filesystem::path dir_;
};
