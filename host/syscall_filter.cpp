#include "host/syscall_filter.h"

#ifdef PSPHOST_HAVE_LIBSECCOMP

#include <linux/prctl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// A call allowed with any arguments, and why the runner needs it. Names the kernel of this
// processor does not have (open on aarch64, say) are left out.
struct AllowedCall {
    const char* name;
    const char* reason;
};

// Everything not listed here, nor among the calls with argument rules below, fails with EPERM.
constexpr AllowedCall allowedCalls[] = {
    // Files: the card through the host layer, the module file and its libraries, the trace log.
    {"read", "file, pipe and terminal input"},
    {"write", "file output, the screen on standard output, messages on standard error"},
    {"readv", "the C library's stdio reads"},
    {"writev", "the C library's stdio and the sanitizers' reports"},
    {"pread64", "the dynamic loader reads the module's libraries"},
    {"pwrite64", "positioned writes through the C library"},
    {"lseek", "sceIoLseek, stdio"},
    {"open", "opening files (the paths are Landlock's to decide)"},
    {"openat", "opening files (the paths are Landlock's to decide)"},
    {"openat2", "the host layer opens card paths with RESOLVE_BENEATH"},
    {"close", "closing descriptors"},
    {"newfstatat", "file status: sceIoGetstat, the dynamic loader, stdio"},
    {"fstat", "file status of an open descriptor"},
    {"stat", "file status (older C library entry)"},
    {"lstat", "file status without following a link (older C library entry)"},
    {"statx", "file status (newer C library entry)"},
    {"statfs", "free space of the card"},
    {"fstatfs", "free space of the card"},
    {"access", "the dynamic loader checks library paths"},
    {"faccessat", "the dynamic loader checks library paths"},
    {"faccessat2", "the dynamic loader checks library paths"},
    {"readlink", "the sanitizers read /proc/self/exe"},
    {"readlinkat", "the sanitizers read /proc/self/exe"},
    {"getdents64", "sceIoDread lists card folders"},
    {"getdents", "the sanitizers list /proc/self/task (their own entry on x86-64)"},
    {"getcwd", "relative card paths"},
    {"mkdir", "sceIoMkdir"},
    {"mkdirat", "sceIoMkdir"},
    {"rmdir", "sceIoRmdir"},
    {"unlink", "sceIoRemove"},
    {"unlinkat", "sceIoRemove, sceIoRmdir"},
    {"rename", "sceIoRename"},
    {"renameat", "sceIoRename"},
    {"renameat2", "sceIoRename"},
    {"ftruncate", "truncating files; sizing the display memory's file"},
    {"fsync", "sceIoSync and the speed test's flushes"},
    {"fdatasync", "flushing file data"},
    {"fadvise64", "the speed test drops the scratch file from the page cache"},
    {"fallocate", "reserving a file's space"},
    {"dup", "descriptor copies"},
    {"dup2", "descriptor copies"},
    {"dup3", "descriptor copies"},
    {"fcntl", "descriptor flags and file locks"},
    {"pipe", "the memory check's fallback probe"},
    {"pipe2", "the memory check's fallback probe"},
    {"poll", "waiting for terminal input"},
    {"ppoll", "waiting for terminal input"},
    {"memfd_create", "the display memory's file, mapped twice"},
    // Memory.
    {"brk", "the C library's heap"},
    {"mmap", "the dynamic loader, the heap, thread stacks, the user memory partition"},
    {"munmap", "releasing mappings"},
    {"mprotect", "the dynamic loader, thread stack guards, the sanitizers"},
    {"mremap", "the C library's heap"},
    {"madvise", "the host layer returns freed memory; the C library's heap"},
    {"msync", "the sanitizers"},
    // Threads and time.
    {"futex", "mutexes, condition variables, thread joins"},
    {"set_robust_list", "every new thread"},
    {"get_robust_list", "the C library's thread start"},
    {"rseq", "every new thread"},
    {"set_tid_address", "every new thread"},
    {"sched_yield", "spinning waits"},
    {"sched_getaffinity", "the number of processors"},
    {"sched_getparam", "thread priorities"},
    {"sched_getscheduler", "thread priorities"},
    {"membarrier", "the C++ runtime"},
    {"exit", "a thread ends"},
    {"exit_group", "the program ends"},
    {"clock_gettime", "time (when not answered in user space)"},
    {"clock_getres", "timer resolution"},
    {"gettimeofday", "time (when not answered in user space)"},
    {"time", "time (when not answered in user space)"},
    {"clock_nanosleep", "sceKernelDelayThread, the vertical blank, the watchdog"},
    {"nanosleep", "sleeping"},
    {"pause", "the main thread waits for the end"},
    {"restart_syscall", "a call interrupted by a signal goes on"},
    // Signals: the terminal is restored on a fatal signal, the window size is followed.
    {"rt_sigaction", "signal handlers"},
    {"rt_sigprocmask", "signal masks (every new thread)"},
    {"rt_sigreturn", "the end of a signal handler"},
    {"sigaltstack", "the sanitizers' signal stacks"},
    // Identity.
    {"getpid", "the process's own id"},
    {"gettid", "the thread's own id"},
    {"getppid", "the sanitizers"},
    {"getuid", "the C library"},
    {"geteuid", "the C library"},
    {"getgid", "the C library"},
    {"getegid", "the C library"},
    {"uname", "the C library"},
    {"getrandom", "the C library's hash seeds and the C++ runtime"},
    {"getrusage", "the sanitizers"},
};

// AddressSanitizer builds (the sanitize preset) only: LeakSanitizer's check at exit stops the
// process's threads from a helper task that shares the process's memory but is no thread of it
// (clone with exactly these flags) and attaches to each thread with ptrace. Landlock still keeps
// ptrace to the sandbox's own tasks. A user's build has none of these.
#if defined(__SANITIZE_ADDRESS__)
#define PSPHOST_LEAK_CHECK_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PSPHOST_LEAK_CHECK_CALLS 1
#endif
#endif
#ifdef PSPHOST_LEAK_CHECK_CALLS
constexpr AllowedCall leakCheckCalls[] = {
    {"ptrace", "the leak check's helper attaches to the process's threads"},
    {"wait4", "waiting for the helper and for attached threads"},
    {"waitid", "waiting for the helper and for attached threads"},
};
constexpr scmp_datum_t leakCheckHelperFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
constexpr scmp_datum_t leakCheckPrctlOptions[] = {PR_SET_PDEATHSIG, PR_SET_PTRACER, PR_SET_DUMPABLE};
#endif

// The refusals with another errno than EPERM.
constexpr AllowedCall refusedWithEnosys[] = {
    {"clone3", "cannot be filtered on its flags (they are in memory): the C library then uses clone"},
};

// Namespace flags a thread may not ask for. CLONE_NEWTIME is missing: in clone's flags its bit is
// part of the exit signal.
constexpr scmp_datum_t namespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                        CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Terminal requests the runner makes on its standard input and output: isatty and tcgetattr
// (TCGETS), tcsetattr (TCSETS, TCSETSW, TCSETSF), the window size (TIOCGWINSZ). Never TIOCSTI,
// which types into the terminal, nor TIOCLINUX.
constexpr scmp_datum_t terminalRequests[] = {TCGETS, TCSETS, TCSETSW, TCSETSF, TIOCGWINSZ};

// prctl options the runtime uses: thread names (pthread_setname_np), and the dumpable flag that
// the sanitizers read.
constexpr scmp_datum_t prctlOptions[] = {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE};

class Filter {
public:
    Filter() : context_(seccomp_init(SCMP_ACT_ERRNO(EPERM))) {}
    ~Filter() {
        if (context_ != nullptr) {
            seccomp_release(context_);
        }
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    scmp_filter_ctx get() const { return context_; }

    // Adds one rule for a call this processor has; the rest are left out. The first failure is
    // kept (a negative errno).
    void add(uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> arguments = {}) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR || failure_ != 0) {
            return;
        }
        failure_ = seccomp_rule_add_array(context_, action, number, static_cast<unsigned>(arguments.size()),
                                          arguments.begin());
    }
    int failure() const { return failure_; }

private:
    scmp_filter_ctx context_;
    int failure_ = 0;
};

std::string withReason(const char* what, int negativeErrno) {
    return std::string(what) + ": " + std::strerror(-negativeErrno);
}

// The rules that look at arguments, each call allowed only in the forms listed.
void addArgumentRules(Filter& filter) {
    const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
    // New threads only: a thread carries CLONE_THREAD and no new namespace. No new process.
    filter.add(SCMP_ACT_ALLOW, "clone",
                         {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | namespaceFlags, CLONE_THREAD)});
    for (const scmp_datum_t request : terminalRequests) {
        filter.add(SCMP_ACT_ALLOW, "ioctl", {SCMP_A1(SCMP_CMP_EQ, request)});
    }
    for (const scmp_datum_t option : prctlOptions) {
        filter.add(SCMP_ACT_ALLOW, "prctl", {SCMP_A0(SCMP_CMP_EQ, option)});
    }
    // The process's own limits (pid 0), which the C library and the sanitizers read.
    filter.add(SCMP_ACT_ALLOW, "prlimit64", {SCMP_A0(SCMP_CMP_EQ, 0)});
    // The memory check reads the process's own memory through the kernel.
    filter.add(SCMP_ACT_ALLOW, "process_vm_readv", {SCMP_A0(SCMP_CMP_EQ, self)});
    // Signals to the process itself: raise, pthread_kill, the fatal-signal path of the terminal.
    filter.add(SCMP_ACT_ALLOW, "kill", {SCMP_A0(SCMP_CMP_EQ, self)});
    filter.add(SCMP_ACT_ALLOW, "tgkill", {SCMP_A0(SCMP_CMP_EQ, self)});
    filter.add(SCMP_ACT_ALLOW, "tkill", {SCMP_A0(SCMP_CMP_EQ, self)});
#ifdef PSPHOST_LEAK_CHECK_CALLS
    for (const AllowedCall& call : leakCheckCalls) {
        filter.add(SCMP_ACT_ALLOW, call.name);
    }
    filter.add(SCMP_ACT_ALLOW, "clone", {SCMP_A0(SCMP_CMP_EQ, leakCheckHelperFlags)});
    for (const scmp_datum_t option : leakCheckPrctlOptions) {
        filter.add(SCMP_ACT_ALLOW, "prctl", {SCMP_A0(SCMP_CMP_EQ, option)});
    }
#endif
}

}  // namespace

bool applySyscallFilter(std::string& notice, std::string& error) {
    Filter filter;
    if (filter.get() == nullptr) {
        error = "cannot set up the system-call filter";
        return false;
    }
    // The kernel's own error from the load, and every thread under the filter; a call of another
    // processor's ABI (a 32-bit call on a 64-bit system) is refused like an unlisted one.
    int result = seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1);
    if (result == 0) {
        result = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1);
    }
    if (result == 0) {
        result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
    }
    if (result != 0) {
        if (result == -EOPNOTSUPP) {
            notice = withReason("this system refuses the system-call filter", result) + "; the module runs without it";
            return true;
        }
        error = withReason("cannot set up the system-call filter", result);
        return false;
    }
    for (const AllowedCall& call : allowedCalls) {
        filter.add(SCMP_ACT_ALLOW, call.name);
    }
    for (const AllowedCall& call : refusedWithEnosys) {
        filter.add(SCMP_ACT_ERRNO(ENOSYS), call.name);
    }
    addArgumentRules(filter);
    if (filter.failure() != 0) {
        error = withReason("cannot build the system-call filter", filter.failure());
        return false;
    }
    result = seccomp_load(filter.get());
    if (result == -ENOSYS || result == -EINVAL || result == -EOPNOTSUPP) {
        notice = withReason("this system refuses the system-call filter", result) + "; the module runs without it";
        return true;
    }
    if (result != 0) {
        error = withReason("cannot put the system-call filter on", result);
        return false;
    }
    return true;
}

#else

bool applySyscallFilter(std::string& notice, std::string&) {
    notice = "this build has no system-call filter (built without libseccomp); the module runs without it";
    return true;
}

#endif
