#pragma once
// The tool is written in the media layer's terms: pelora::cli uses its names
// unqualified.

namespace pelora::media {
struct OutputFormat;
}  // namespace pelora::media

namespace pelora::cli {
using namespace pelora::media;
}  // namespace pelora::cli
