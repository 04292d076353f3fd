#pragma once
// Many files in one run: `pelora -r R -o DIR INPUT...` converts each input
// into DIR under its own name, several at once, each output written whole or
// not at all. A file that fails is reported and the rest go on.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "convert/reporter.hpp"
#include "progress.hpp"
#include "media_terms.hpp"

namespace pelora::cli {


struct BatchItem {
    std::string input;
    std::string output;
};

// The output of each input: DIR/its name, with the extension of `format`
// when one is given. Throws MediaError (usage) when an input keeps an
// extension that names no format we write, when two inputs would write the
// same output, or when an output would be any input. The files are looked
// at on up to `threads` threads.
std::vector<BatchItem> planBatch(const std::vector<std::string>& inputs, const std::string& dir,
                                 const OutputFormat* format, unsigned threads = 1);

// A single file's reporter: lines straight to stderr, its own progress bar.
class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(bool quiet);
    void note(const std::string& text) override;
    void summary(const std::string& text) override;
    void progress(double fraction) override;
    void finish();

private:
    bool quiet_;
    Progress bar_;
};

struct BatchOutcome {
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

// Runs convert(item, reporter) for every item on `jobs` threads; with
// `skipExisting` an item whose output exists and is whole (whole(output,
// why), which says why not) is left alone. Failures (the
// exceptions convert throws) are reported as they happen, then a closing
// summary; with `quiet` only the failures.
BatchOutcome runBatch(const std::vector<BatchItem>& items, unsigned jobs, bool skipExisting, bool quiet,
                      const std::function<void(const BatchItem&, Reporter&)>& convert,
                      const std::function<bool(const std::string&, std::string&)>& whole);

// The cores this process may run on.
unsigned availableCores();

}  // namespace pelora::cli
