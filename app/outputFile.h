// Output files of the command-line program: checked before the computation,
// written whole or not at all afterwards.
//
// An output name that does not exist yet, or that names a regular file
// (through symbolic links too), is written to a new temporary file in the
// same directory, which is renamed onto the name only when every byte was
// written and the file closed without error. A failed write thus leaves
// neither a truncated file under the name nor a replaced old file, and the
// temporary file is removed. A name that exists and is no regular file (a
// named pipe, a device such as /dev/stdout) is opened and written in place.
#pragma once

#include <functional>
#include <string>

// Writes one file under the given name; returns whether the file was
// opened, every byte written and the file closed without error.
using FileWriter = std::function<bool(const std::string& fileName)>;

// Whether an output can later be written under `name`: a file can be
// created beside it and an existing regular file is writable; an existing
// file of any other kind is only checked for write permission and never
// opened (opening a named pipe waits for its reader). On false, `reason`
// tells why (the system's error text).
bool outputFileWritable(const std::string& name, std::string& reason);

// Writes the output under `name` through `write` as described above. On
// false, `reason` tells why; a file that existed under `name` is unchanged
// unless it is written in place.
bool writeOutputFile(const std::string& name, const FileWriter& write, std::string& reason);
