#include "outputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// As many symbolic links as the kernel follows in one name.
constexpr int kMaxLinks = 40;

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

// A directory held open for the *at calls, so that names inside it stay
// short whatever the length of its own path.
class Directory {
public:
    Directory() = default;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory()
    {
        if (fd >= 0)
            close(fd);
    }

    bool open(const std::string& path)
    {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0;
    }

    int fd = -1;
};

// Where and how an output name is written.
struct Target {
    bool inPlace = false;  // an existing file that is no regular file, or a stream
    std::string path;      // the name to write in place, or the last name a link leads to
    std::string prefix;    // directory part of `path`, "" or ending with '/'
    std::string base;      // last component of `path`
    Directory directory;   // the directory `prefix` names
    bool exists = false;   // a regular file is there to be replaced
    struct stat status {}; // of that file
    mode_t mode = 0;       // permissions of the file that ends up there
};

// Follows symbolic links from `name`, as opening it would, to the first
// name that is no link: an existing file or a name not taken yet.
bool followLinks(const std::string& name, std::string& path, int& error)
{
    path = name;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return true;
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length < 0 || length == static_cast<ssize_t>(sizeof target)) {
            error = length < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string link(target, static_cast<size_t>(length));
        path = link.front() == '/' ? link : path.substr(0, path.rfind('/') + 1) + link;
    }
    error = ELOOP;
    return false;
}

// Splits `target.path` into directory and last name and opens the
// directory.
bool openDirectory(Target& target, std::string& reason)
{
    const size_t slash = target.path.rfind('/');
    target.prefix = slash == std::string::npos ? "" : target.path.substr(0, slash + 1);
    target.base = target.path.substr(target.prefix.size());
    if (target.base.empty()) {
        reason = errorText(EISDIR);
        return false;
    }
    if (!target.directory.open(target.prefix.empty() ? "." : target.prefix)) {
        reason = errorText(errno);
        return false;
    }
    return true;
}

// In a sticky directory only the owner of a file, the owner of the
// directory or a privileged process may rename onto the file.
bool mayReplace(const Target& target)
{
    struct stat directory;
    if (fstat(target.directory.fd, &directory) != 0 || !(directory.st_mode & S_ISVTX))
        return true;
    const uid_t user = geteuid();
    return user == 0 || user == target.status.st_uid || user == directory.st_uid;
}

// Classifies `name`. A regular file is reached through the symbolic links
// that lead to it, so that the rename replaces the file, not a link.
// /dev/stdout, /dev/fd/3, /proc/self/fd/1 and their kin stand for a
// stream the caller opened; when that stream is a regular file, replacing
// the file by a rename would cut off everything else written to the stream.
// Other names under /dev/ or /proc/ (such as files in /dev/shm) are files.
bool namesOpenDescriptor(const std::string& name)
{
    const auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (startsWith("/dev/fd/") || startsWith("/dev/stdin") || startsWith("/dev/stdout") ||
        startsWith("/dev/stderr"))
        return true;
    if (!startsWith("/proc/"))
        return false;
    const size_t process = name.find('/', 6);  // after /proc/<process>
    return process != std::string::npos && name.compare(process, 4, "/fd/") == 0;
}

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
        target.mode = permissionsForNewFile();
    } else {
        if (S_ISDIR(status.st_mode)) {
            reason = errorText(EISDIR);
            return false;
        }
        // An existing file must be writable, whether it is replaced or written.
        if (access(name.c_str(), W_OK) != 0) {
            reason = errorText(errno);
            return false;
        }
        if (!S_ISREG(status.st_mode) || namesOpenDescriptor(name)) {
            target.inPlace = true;
            target.path = name;
            return true;
        }
        target.exists = true;
        target.status = status;
        target.mode = status.st_mode & 0777;
    }
    int error = 0;
    if (!followLinks(name, target.path, error)) {
        reason = errorText(error);
        return false;
    }
    if (!openDirectory(target, reason))
        return false;
    if (target.exists && !mayReplace(target)) {
        reason = errorText(EPERM);
        return false;
    }
    return true;
}

// The temporary file being written, for the signal handler: set before the
// file is made, cleared once it is renamed or removed.
struct PendingFile {
    std::atomic<int> active{0};
    int directory = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads `active`");

PendingFile pending;

extern "C" void removePendingFileAndDie(int signal)
{
    removePendingTemporaryFile();
    // The handler was installed with SA_RESETHAND: the default action ends
    // the process once the handler returns.
    raise(signal);
}

// Six characters for a name nobody else is likely to pick.
std::string randomSuffix()
{
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    static unsigned long long state = 0;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state += static_cast<unsigned long long>(now.tv_nsec) ^
             (static_cast<unsigned long long>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ull;
    unsigned long long bits = state * 0xBF58476D1CE4E5B9ull;
    std::string suffix;
    for (int i = 0; i < 6; ++i, bits >>= 6)
        suffix += letters[bits & 63];
    return suffix;
}

// A new file beside a target, removed again unless it is renamed onto the
// target. Its name has a bounded length, and it is reached through the
// directory held open, so any final name the system accepts works.
class TemporaryFile {
public:
    explicit TemporaryFile(const Target& target) : target(target) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (fd >= 0)
            close(fd);
        if (!name.empty())
            unlinkat(target.directory.fd, name.c_str(), 0);
        pending.active.store(0);
    }

    bool create(std::string& reason)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name = "." + target.base.substr(0, 200) + "." + randomSuffix();
            std::strcpy(pending.name, name.c_str());
            pending.directory = target.directory.fd;
            pending.active.store(1);
            fd = openat(target.directory.fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                return true;
            pending.active.store(0);
            if (errno != EEXIST)
                break;
        }
        reason = errorText(errno);
        name.clear();
        return false;
    }

    // The name a writer opens: the path beside the target, or, when that
    // is longer than the system accepts, the open file itself.
    std::string pathForWriter() const
    {
        const std::string path = target.prefix + name;
        return path.size() < PATH_MAX ? path : "/proc/self/fd/" + std::to_string(fd);
    }

    // Gives the file the old file's owner, group and permissions (as far as
    // the process may) and renames it onto the target.
    bool replaceTarget(std::string& reason)
    {
        // Ownership first: changing it clears set-user-ID bits. A user who may
        // not give the file away may still give it one of their groups.
        if (target.exists && fchown(fd, target.status.st_uid, target.status.st_gid) != 0 &&
            (errno != EPERM || (fchown(fd, -1, target.status.st_gid) != 0 && errno != EPERM))) {
            reason = errorText(errno);
            return false;
        }
        int error = fchmod(fd, target.mode) == 0 ? 0 : errno;
        if (close(fd) != 0 && error == 0)
            error = errno;
        fd = -1;
        if (error == 0 && renameat(target.directory.fd, name.c_str(), target.directory.fd,
                                   target.base.c_str()) != 0)
            error = errno;
        if (error != 0) {
            reason = errorText(error);
            return false;
        }
        name.clear();
        return true;
    }

private:
    const Target& target;
    int fd = -1;
    std::string name;
};

FileIdentity identityOf(const struct stat& status, const std::string& newName)
{
    FileIdentity identity;
    identity.known = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.newName = newName;
    identity.type = newName.empty() ? status.st_mode & S_IFMT : 0;
    return identity;
}

}  // namespace

bool outputFileWritable(const std::string& name, std::string& reason)
{
    Target target;
    if (!findTarget(name, target, reason))
        return false;
    if (target.inPlace)
        return true;
    TemporaryFile probe(target);
    return probe.create(reason);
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

    TemporaryFile temporary(target);
    if (!temporary.create(reason))
        return false;
    errno = 0;
    if (!write(temporary.pathForWriter())) {
        reason = errorText(errno);
        return false;
    }
    return temporary.replaceTarget(reason);
}

void removeTemporaryFileOnSignals()
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = removePendingFileAndDie;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void removePendingTemporaryFile()
{
    if (pending.active.load())
        unlinkat(pending.directory, pending.name, 0);
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return known && other.known && device == other.device && inode == other.inode &&
           newName == other.newName;
}

FileIdentity identityOfName(const std::string& name)
{
    struct stat status;
    if (stat(name.c_str(), &status) == 0)
        return identityOf(status, "");
    std::string path;
    int error = 0;
    if (errno != ENOENT || !followLinks(name, path, error))
        return {};
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.empty() || stat(directory.c_str(), &status) != 0)
        return {};
    return identityOf(status, base);
}

FileIdentity identityOfDescriptor(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 ? identityOf(status, "") : FileIdentity{};
}
