#pragma once
// The listening options as the tool's flags (see convert/listening_pass.hpp).

#include <CLI/CLI.hpp>

#include "convert/listening_pass.hpp"

namespace pelora::media {
struct OutputFormat;
}  // namespace pelora::media

namespace pelora::cli {

// The tool is written in the media layer's terms.
using namespace pelora::media;

void addListeningOptions(CLI::App& app, ListeningOptions& options);

}  // namespace pelora::cli
