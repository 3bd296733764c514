#include "outputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Where and how an output name is written.
struct Target {
    bool inPlace = false;  // an existing file that is no regular file, or a stream
    std::string path;      // the name to write or rename onto
    mode_t mode = 0;       // permissions of the file that ends up there
};

std::string errorText(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

mode_t permissionsForNewFile()
{
    // umask can only be read by setting it; nothing else runs meanwhile.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Classifies `name`. A regular file is reached through its resolved path so
// that the rename replaces the file a symbolic link points at, not the link.
bool findTarget(const std::string& name, Target& target, std::string& reason)
{
    struct stat status;
    if (stat(name.c_str(), &status) != 0) {
        const int error = errno;
        // A new name is fine unless it could only be a directory ("new/").
        const bool directoryName = !name.empty() && name.back() == '/';
        if (error != ENOENT || name.empty() || directoryName) {
            reason = errorText(directoryName && error == ENOENT ? EISDIR : error);
            return false;
        }
        target.path = name;
        target.mode = permissionsForNewFile();
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        reason = errorText(EISDIR);
        return false;
    }
    // An existing file must be writable, whether it is replaced or written.
    if (access(name.c_str(), W_OK) != 0) {
        reason = errorText(errno);
        return false;
    }
    // /dev/stdout and its kin stand for a stream the caller opened; when
    // that stream is a regular file, replacing the file by a rename would
    // cut off everything else written to the stream.
    const bool streamName = name.rfind("/dev/", 0) == 0 || name.rfind("/proc/", 0) == 0;
    if (!S_ISREG(status.st_mode) || streamName) {
        target.inPlace = true;
        target.path = name;
        return true;
    }
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        reason = errorText(errno);
        return false;
    }
    target.path = resolved;
    std::free(resolved);
    target.mode = status.st_mode & 0777;
    return true;
}

// Creates a new empty file with a unique name in the directory of `path`
// and the permissions `mode`; returns its name in `tempName`.
bool createFileBeside(const std::string& path, mode_t mode, std::string& tempName,
                      std::string& reason)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Shortened so that the suffixes keep the name within the usual limit.
    const std::string base = path.substr(directory.size()).substr(0, 200);
    std::string pattern = directory + "." + base + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');

    const int fd = mkstemp(buffer.data());
    if (fd < 0) {
        reason = errorText(errno);
        return false;
    }
    tempName = buffer.data();
    int error = fchmod(fd, mode) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        reason = errorText(error);
        unlink(tempName.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool outputFileWritable(const std::string& name, std::string& reason)
{
    Target target;
    if (!findTarget(name, target, reason))
        return false;
    if (target.inPlace)
        return true;
    std::string probe;
    if (!createFileBeside(target.path, target.mode, probe, reason))
        return false;
    unlink(probe.c_str());
    return true;
}

bool writeOutputFile(const std::string& name, const FileWriter& write, std::string& reason)
{
    Target target;
    if (!findTarget(name, target, reason))
        return false;
    if (target.inPlace) {
        errno = 0;
        if (write(target.path))
            return true;
        reason = errorText(errno);
        return false;
    }

    std::string tempName;
    if (!createFileBeside(target.path, target.mode, tempName, reason))
        return false;
    errno = 0;
    const bool written = write(tempName);
    const int error = errno;
    if (written && std::rename(tempName.c_str(), target.path.c_str()) == 0)
        return true;
    reason = errorText(written ? errno : error);
    unlink(tempName.c_str());
    return false;
}
