#include "host/terminal_relay.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Keys typed and not yet taken by the child's terminal; while this many wait, no more are read.
constexpr size_t keysLimit = 4096;
// How much of the child's output one read takes: a whole frame of the view at the usual sizes.
constexpr size_t readSize = 64 * 1024;
// After the child has ended, how long its last output may take to arrive.
constexpr auto drainLimit = std::chrono::seconds(2);

// The descriptor moved above the standard ones (a runner started with one of them closed gets
// it from pipe or open), close-on-exec; -1 stays -1.
int aboveStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool makePipe(int& readEnd, int& writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd = aboveStandard(ends[0]);
    writeEnd = aboveStandard(ends[1]);
    return readEnd >= 0 && writeEnd >= 0;
}

// Standard error is where standard output goes (the same terminal, pipe or file): the child's
// error then goes with its output, in the order it wrote them.
bool errorGoesWithOutput() {
    struct stat output {};
    struct stat error {};
    if (fstat(STDOUT_FILENO, &output) != 0 || fstat(STDERR_FILENO, &error) != 0) {
        return false;
    }
    if (S_ISCHR(output.st_mode) && S_ISCHR(error.st_mode)) {
        return output.st_rdev == error.st_rdev;
    }
    return output.st_dev == error.st_dev && output.st_ino == error.st_ino;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

bool TerminalRelay::prepare(bool interactive, std::string& error) {
    interactive_ = interactive;
    streams_[0].to = STDOUT_FILENO;
    streams_[1].to = STDERR_FILENO;
    if (interactive) {
        if (tcgetattr(STDIN_FILENO, &userModes_) != 0) {
            error = std::string("cannot read the terminal modes: ") + std::strerror(errno);
            return false;
        }
        termios childModes = userModes_;
        // Ctrl-Z must not stop the module's process: its supervisor would wait for it forever.
        childModes.c_cc[VSUSP] = _POSIX_VDISABLE;
        winsize size{};
        ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
        int master = -1;
        if (openpty(&master, &slave_, nullptr, &childModes, &size) != 0) {
            error = std::string("cannot make the module's terminal: ") + std::strerror(errno);
            return false;
        }
        master_ = aboveStandard(master);
        slave_ = aboveStandard(slave_);
        if (master_ < 0 || slave_ < 0 || fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
            error = std::string("cannot make the module's terminal: ") + std::strerror(errno);
            return false;
        }
        streams_[0].from = master_;
        keysOpen_ = true;
    } else {
        childInput_ = aboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (childInput_ < 0 || !makePipe(streams_[0].from, childOutput_)) {
            error = std::string("cannot make the module's output pipe: ") + std::strerror(errno);
            return false;
        }
    }
    if (errorGoesWithOutput()) {
        return true;
    }
    if (!makePipe(streams_[1].from, childError_)) {
        error = std::string("cannot make the module's error pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void TerminalRelay::becomeChildSide() {
    // A session of its own: the user's terminal is no longer the process's controlling terminal,
    // so not even /dev/tty leads to it.
    setsid();
    if (interactive_) {
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
    } else {
        dup2(childInput_, STDIN_FILENO);
        dup2(childOutput_, STDOUT_FILENO);
    }
    dup2(childError_ >= 0 ? childError_ : STDOUT_FILENO, STDERR_FILENO);
    for (int* fd : {&slave_, &childInput_, &childOutput_, &childError_, &streams_[0].from, &streams_[1].from}) {
        closeIfOpen(*fd);
    }
    master_ = -1;
}

void TerminalRelay::startRelaying(pid_t child) {
    child_ = child;
    for (int* fd : {&slave_, &childInput_, &childOutput_, &childError_}) {
        closeIfOpen(*fd);
    }
    // A reader of the output that went away is the child's to learn of (see write).
    signal(SIGPIPE, SIG_IGN);
    if (interactive_) {
        termios raw = userModes_;
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        userModesChanged_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

void TerminalRelay::addPollEntries(std::vector<pollfd>& entries) const {
    const bool wantKeys = keysOpen_ && keys_.size() < keysLimit;
    entries.push_back({wantKeys ? STDIN_FILENO : -1, POLLIN, 0});
    short outputEvents = POLLIN;
    if (!keys_.empty() && streams_[0].from == master_) {
        outputEvents |= POLLOUT;
    }
    entries.push_back({streams_[0].from, outputEvents, 0});
    entries.push_back({streams_[1].from, POLLIN, 0});
}

void TerminalRelay::relay(const pollfd* entries) {
    if (entries[0].fd >= 0 && entries[0].revents != 0) {
        char bytes[keysLimit];
        const ssize_t count = read(STDIN_FILENO, bytes, keysLimit - keys_.size());
        if (count > 0) {
            keys_.append(bytes, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            keysOpen_ = false;  // the terminal went away; its hangup signal ends the run
        }
    }
    sendKeys();
    for (size_t index = 0; index < 2; ++index) {
        if (entries[index + 1].fd >= 0 && (entries[index + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            pump(streams_[index]);
        }
    }
}

void TerminalRelay::giveUpWritingAt(std::chrono::steady_clock::time_point time) {
    giveUp_ = true;
    giveUpTime_ = time;
}

void TerminalRelay::windowChanged() {
    winsize size{};
    if (master_ >= 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        ioctl(master_, TIOCSWINSZ, &size);
    }
}

void TerminalRelay::finish() {
    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    for (;;) {
        pollfd entries[2] = {{streams_[0].from, POLLIN, 0}, {streams_[1].from, POLLIN, 0}};
        if (entries[0].fd < 0 && entries[1].fd < 0) {
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (poll(entries, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (size_t index = 0; index < 2; ++index) {
            if (entries[index].fd >= 0 && entries[index].revents != 0) {
                pump(streams_[index]);
            }
        }
    }
    for (Stream& stream : streams_) {
        close(stream);
        write(stream, stream.filter.restoreSequence());
    }
    if (userModesChanged_) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &userModes_);
        userModesChanged_ = false;
    }
}

void TerminalRelay::pump(Stream& stream) {
    static char bytes[readSize];
    const ssize_t count = read(stream.from, bytes, sizeof bytes);
    if (count > 0) {
        std::string shown;
        stream.filter.pass(bytes, static_cast<size_t>(count), shown);
        write(stream, shown);
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The end of a pipe, or EIO from a pseudo-terminal whose other side is closed.
        close(stream);
    }
}

// Writes all bytes to the stream's real output. One that fails takes nothing more; a reader
// that went away ends the child as it would have ended writing there itself. With a time to give
// up, the output is written in pieces of PIPE_BUF once poll finds room, so that no write blocks
// for long (the descriptor may be shared with the shell: it stays blocking).
void TerminalRelay::write(Stream& stream, const std::string& bytes) {
    size_t done = 0;
    while (!stream.broken && done < bytes.size()) {
        size_t piece = bytes.size() - done;
        if (giveUp_) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(giveUpTime_ - std::chrono::steady_clock::now());
            // Past the time, an output that has room now still takes what comes.
            const int waitMilliseconds = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            pollfd output{stream.to, POLLOUT, 0};
            const int ready = poll(&output, 1, waitMilliseconds);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                stream.broken = true;
                return;
            }
            piece = std::min<size_t>(piece, PIPE_BUF);
        }
        const ssize_t written = ::write(stream.to, bytes.data() + done, piece);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else if (written < 0 && errno != EINTR) {
            if (errno == EPIPE && child_ > 0) {
                kill(child_, SIGPIPE);
            }
            stream.broken = true;
        }
    }
}

void TerminalRelay::close(Stream& stream) {
    if (stream.from < 0) {
        return;
    }
    if (stream.from == master_) {
        master_ = -1;
    }
    closeIfOpen(stream.from);
    std::string rest;
    stream.filter.finish(rest);
    write(stream, rest);
}

void TerminalRelay::sendKeys() {
    if (keys_.empty()) {
        return;
    }
    if (master_ < 0) {
        keys_.clear();
        return;
    }
    const ssize_t written = ::write(master_, keys_.data(), keys_.size());
    if (written > 0) {
        keys_.erase(0, static_cast<size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
        keys_.clear();
        keysOpen_ = false;
    }
}
