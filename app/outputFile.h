// Output files of the command-line program: checked before the computation,
// written whole or not at all afterwards.
//
// An output name that does not exist yet, or that names a regular file
// (through symbolic links too, also a link to a file not yet there), is
// written to a new temporary file in the same directory, which is renamed
// onto the name only when every byte was written and the file closed
// without error. A failed write thus leaves neither a truncated file under
// the name nor a replaced old file, and the temporary file is removed, also
// when the process is ended by SIGINT, SIGTERM or SIGHUP meanwhile. A file
// that is replaced keeps its permissions and, where the process may set
// them, its owner and group. A name that exists and is no regular file (a
// named pipe, a device such as /dev/stdout) is opened and written in place.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Writes one file under the given name; returns whether the file was
// opened, every byte written and the file closed without error.
using FileWriter = std::function<bool(const std::string& fileName)>;

// Whether an output can later be written under `name`: a file can be
// created beside it and an existing regular file can be replaced (it is
// writable, and in a sticky directory the process may rename onto it); an
// existing file of any other kind is only checked for write permission and
// never opened (opening a named pipe waits for its reader). On false,
// `reason` tells why (the system's error text).
bool outputFileWritable(const std::string& name, std::string& reason);

// Writes the output under `name` through `write` as described above. On
// false, `reason` tells why; a file that existed under `name` is unchanged
// unless it is written in place.
bool writeOutputFile(const std::string& name, const FileWriter& write, std::string& reason);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary file
// being written, then take their default action. A signal the process
// ignores stays ignored.
void removeTemporaryFileOnSignals();

// Removes the temporary file being written, if any, for a process that ends
// at once. Async-signal-safe.
void removePendingTemporaryFile();

// The file a name stands for, whatever its spelling: an existing file by
// device and inode, a file not created yet by its directory's device and
// inode and its last name. Two names are the same file when their
// identities are equal; an unknown identity (the directory cannot be
// reached) equals nothing.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string newName;  // last name of a file not created yet
    mode_t type = 0;      // S_IFREG, S_IFIFO, ...; 0 for a file not created yet

    bool operator==(const FileIdentity& other) const;
};

// The identity of the file `name` reaches (symbolic links followed).
FileIdentity identityOfName(const std::string& name);

// The identity of the file or pipe open as file descriptor `fd`.
FileIdentity identityOfDescriptor(int fd);
