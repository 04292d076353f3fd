#pragma once
// The listening options as the tool's flags (see convert/listening_pass.hpp).

#include <CLI/CLI.hpp>

#include "convert/listening_pass.hpp"
#include "media_terms.hpp"

namespace pelora::cli {

void addListeningOptions(CLI::App& app, ListeningOptions& options);

}  // namespace pelora::cli
