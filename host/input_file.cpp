#include "host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a file of this type is called in a message; null for a regular file.
const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string named(const std::string& role, const std::string& path) {
    return role + " '" + path + "'";
}

std::string notRegular(const std::string& role, const std::string& path, const char* kind) {
    return named(role, path) + " is " + kind;
}

// The message for an open that failed with errno: when something other than a regular file is
// at path, what it is (a named pipe without a reader gives ENXIO, a folder EISDIR, a folder the
// sandbox leaves out EACCES); the system's reason otherwise.
std::string openFailure(const char* verb, const std::string& role, const std::string& path) {
    const int number = errno;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (const char* kind = kindOf(status.st_mode)) {
            return notRegular(role, path, kind);
        }
    }
    return std::string("cannot ") + verb + " " + named(role, path) + ": " + std::strerror(number);
}

// Keeps fd when it is a regular file, taking O_NONBLOCK off; closes it otherwise.
bool keepRegular(int fd, const char* verb, const std::string& role, const std::string& path, std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = std::string("cannot ") + verb + " " + named(role, path) + ": " + std::strerror(errno);
    } else if (const char* kind = kindOf(status.st_mode)) {
        error = notRegular(role, path, kind);
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            return true;
        }
        error = std::string("cannot ") + verb + " " + named(role, path) + ": " + std::strerror(errno);
    }
    close(fd);
    return false;
}

}  // namespace

int openUserFileToRead(const std::string& path, const std::string& role, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = openFailure("read", role, path);
        return -1;
    }
    return keepRegular(fd, "read", role, path, error) ? fd : -1;
}

bool checkUserFileToRead(const std::string& path, const std::string& role, std::string& error) {
    const int fd = openUserFileToRead(path, role, error);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool readUserFile(const std::string& path, const std::string& role, std::vector<char>& bytes, std::string& error) {
    const int fd = openUserFileToRead(path, role, error);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (;;) {
        char buffer[65536];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            error = "cannot read " + named(role, path) + ": " + std::strerror(errno);
            ok = false;
        }
        if (count <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    close(fd);
    return ok;
}

bool checkUserFileToWrite(const std::string& path, const std::string& role, std::string& error) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return true;
    }
    if (const char* kind = kindOf(status.st_mode)) {
        error = notRegular(role, path, kind);
        return false;
    }
    return true;
}

bool writeUserFile(const std::string& path, const std::string& role, const std::vector<unsigned char>& bytes,
                   std::string& error) {
    // O_TRUNC leaves anything but a regular file as it is, and a regular file is what is wanted.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = openFailure("write", role, path);
        return false;
    }
    if (!keepRegular(fd, "write", role, path, error)) {
        return false;
    }
    const unsigned char* next = bytes.data();
    size_t left = bytes.size();
    int failure = 0;
    while (left > 0 && failure == 0) {
        const ssize_t count = write(fd, next, left);
        if (count > 0) {
            next += count;
            left -= static_cast<size_t>(count);
        } else if (count == 0) {
            failure = EIO;
        } else if (errno != EINTR) {
            failure = errno;
        }
    }
    // close reports what a file system only finds out at the end (a quota, a network store).
    if (close(fd) != 0 && failure == 0 && errno != EINTR) {
        failure = errno;
    }
    if (failure != 0) {
        error = "cannot write " + named(role, path) + ": " + std::strerror(failure);
        return false;
    }
    return true;
}
