#pragma once
// One file through the engine: input of any format the tool reads, output
// in the format its name (or --format) asks for, tags and chapters along.

#include <string>
#include <vector>

#include "convert/listening_pass.hpp"
#include "convert/reporter.hpp"

namespace pelora_cli {

struct OutputFormat;

struct ConvertOptions {
    double ratio = 1.0;
    std::string ratioText;
    ListeningOptions listening;
    const OutputFormat* format = nullptr;  // --format; else the output's extension, else the input's format
    int rate = 0;                          // --rate; 0 keeps the input's (or the nearest the format takes)
    bool tags = true;                      // copy tags, cover art and chapters
    bool mono = false;                     // mix every channel down to one
    bool quiet = false;
    std::vector<std::string> subtitles;    // SubRip or WebVTT files, retimed beside the output
};

// The format an output is written in: `forced` (--format), else its
// extension; nullptr when it has none (or is standard output): the input's
// format then. Throws CliError (usage) for an extension that names no
// format we write, listing those we do.
const OutputFormat* outputFormatFor(const std::string& output, const OutputFormat* forced);

// Whether an existing output is whole: it starts as a file does (a rewrite
// in place cut short leaves its first bytes zero) and reads to its end
// without a fault, its header's length included. `why` says what is wrong.
bool outputIsWhole(const std::string& path, std::string& why);

// Converts input into output; throws CliError with the reason, leaving no
// output file behind.
void convertFile(const ConvertOptions& options, const std::string& input, const std::string& output,
                 Reporter& reporter);

}  // namespace pelora_cli
