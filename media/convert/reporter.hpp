#pragma once
// Where a conversion tells what it did: notes, the closing summary and its
// progress. The tool prints them; other callers may keep or drop them.

#include <string>

namespace pelora::media {

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void note(const std::string& text) = 0;     // "pelora: note: " + text
    virtual void summary(const std::string& text) = 0;  // "pelora: " + text, the line a file ends with
    virtual void progress(double fraction) = 0;         // of this file's input, 0 to 1
};

// Drops every message.
class SilentReporter : public Reporter {
public:
    void note(const std::string&) override {}
    void summary(const std::string&) override {}
    void progress(double) override {}
};

}  // namespace pelora::media
