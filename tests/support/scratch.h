// Scratch directories for files that tests and benchmarks write, below the
// build directory, each emptied when it is handed out.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// A fresh, empty directory `name` (may hold slashes) below the scratch root.
std::filesystem::path scratchDirectory(const std::string& name);

// scratchDirectory("`group`/Suite.Test") for the GoogleTest test that runs.
std::filesystem::path testScratchDirectory(const std::string& group);

}  // namespace support
