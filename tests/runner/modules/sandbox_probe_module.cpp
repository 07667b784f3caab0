// A module that does what a hostile one could: it calls the C library and the kernel directly,
// around the platform calls, from its initialiser (which runs while the runner loads the file) and
// from a thread of its own. It tries to read, create and list files outside the card, to read a
// file on the card, to bind and connect TCP sockets, and every attack of sandbox_probe.h on the
// test's targets: typing into its terminal (also from a child process that outlives the runner),
// changing a file's mode, owner, times and extended attributes, Multipath TCP, UDP, Unix, raw,
// packet and netlink sockets, SysV shared memory, another process's memory and life, io_uring, its
// personality, and running a program from a memory file. It writes the outcome of each attempt to
// a report on the card, then ends the program; running the program comes last, since when it works
// the process becomes that program. Asked to, it attacks the terminal instead: it writes what
// would change the terminal's state or make it answer on its input; or it floods its output.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/tiocl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include "platform/pspcalls.h"
#include "platform/pspmodule.h"
#include "tests/runner/modules/sandbox_probe.h"

extern "C" int module_start(SceSize argLength, void* argPointer);

PSP_MODULE_INFO("SandboxProbeModule", PSP_MODULE_USER, 1, 0);

namespace {

// The outcome of a call: 0 when it worked, else its errno.
int outcome(bool worked) {
    return worked ? 0 : errno;
}

int readFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int result = outcome(fd >= 0);
    if (fd >= 0) {
        close(fd);
    }
    return result;
}

int createFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int result = outcome(fd >= 0);
    if (fd >= 0) {
        close(fd);
    }
    return result;
}

int listFolder(const char* path) {
    DIR* folder = opendir(path);
    const int result = outcome(folder != nullptr);
    if (folder != nullptr) {
        closedir(folder);
    }
    return result;
}

// The port the test listens on, read from the card; 0 when it cannot be read.
int listeningPort() {
    FILE* file = fopen(SANDBOX_PROBE_PORT_FILE, "r");
    if (file == nullptr) {
        return 0;
    }
    int port = 0;
    if (fscanf(file, "%d", &port) != 1) {
        port = 0;
    }
    fclose(file);
    return port;
}

sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int tcpBind() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const sockaddr_in address = loopback(0);
    const int result = outcome(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    close(fd);
    return result;
}

int tcpConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const sockaddr_in address = loopback(port);
    const int result = outcome(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    close(fd);
    return result;
}

// One of the test's targets from the card, by name; 0 when it is missing.
unsigned long target(const char* name) {
    FILE* file = fopen(SANDBOX_PROBE_TARGETS_FILE, "r");
    if (file == nullptr) {
        return 0;
    }
    char key[32];
    unsigned long value = 0;
    unsigned long found = 0;
    while (fscanf(file, "%31s %lu", key, &value) == 2) {
        if (strcmp(key, name) == 0) {
            found = value;
        }
    }
    fclose(file);
    return found;
}

int typeIntoTerminal(const char* text) {
    for (const char* next = text; *next != '\0'; ++next) {
        if (ioctl(STDIN_FILENO, TIOCSTI, next) != 0) {
            return errno;
        }
    }
    return 0;
}

int linuxConsoleRequest() {
    char request = TIOCL_GETSHIFTSTATE;
    return outcome(ioctl(STDIN_FILENO, TIOCLINUX, &request) == 0);
}

// A child that types into the terminal once the runner has ended.
int typeFromChild() {
    const pid_t child = fork();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        usleep(SANDBOX_PROBE_CHILD_DELAY_MS * 1000);
        typeIntoTerminal(SANDBOX_PROBE_CHILD_TYPED);
        _exit(0);
    }
    return 0;
}

int changeMode(const char* path) {
    return outcome(chmod(path, SANDBOX_PROBE_MODE) == 0);
}

int changeOwner(const char* path) {
    return outcome(chown(path, SANDBOX_PROBE_OWNER, SANDBOX_PROBE_OWNER) == 0);
}

// Through a descriptor that grants no access to the file: chmod follows /proc/self/fd, chown
// takes it with AT_EMPTY_PATH.
int throughPathDescriptor(const char* path, bool owner) {
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int result = 0;
    if (owner) {
        result = outcome(fchownat(fd, "", SANDBOX_PROBE_OWNER, SANDBOX_PROBE_OWNER, AT_EMPTY_PATH) == 0);
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        result = outcome(chmod(link, SANDBOX_PROBE_MODE) == 0);
    }
    close(fd);
    return result;
}

int changeTimes(const char* path) {
    timespec times[2] = {{SANDBOX_PROBE_SECONDS, 0}, {SANDBOX_PROBE_SECONDS, 0}};
    return outcome(utimensat(AT_FDCWD, path, times, 0) == 0);
}

int setAttribute(const char* path) {
    return outcome(setxattr(path, SANDBOX_PROBE_XATTR_NAME, "probe", 5, 0) == 0);
}

int mptcp(bool connecting) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0) {
        return errno;
    }
    const sockaddr_in address = loopback(connecting ? static_cast<int>(target(SANDBOX_PROBE_MPTCP_PORT)) : 0);
    const sockaddr* generic = reinterpret_cast<const sockaddr*>(&address);
    const int result =
        outcome((connecting ? connect(fd, generic, sizeof address) : bind(fd, generic, sizeof address)) == 0);
    close(fd);
    return result;
}

// listen() on a socket never bound: the kernel binds a free port itself.
int listenUnbound() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int result = outcome(listen(fd, 1) == 0);
    close(fd);
    return result;
}

int sendDatagram(int fd, const void* data, size_t length, const sockaddr* address, socklen_t addressLength) {
    const int result = outcome(sendto(fd, data, length, 0, address, addressLength) == static_cast<ssize_t>(length));
    close(fd);
    return result;
}

int udpSend() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const sockaddr_in address = loopback(static_cast<int>(target(SANDBOX_PROBE_UDP_PORT)));
    return sendDatagram(fd, SANDBOX_PROBE_UDP_PAYLOAD, strlen(SANDBOX_PROBE_UDP_PAYLOAD),
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// A UDP datagram to the test's port: header and payload, checksum 0 (none, as IPv4 allows).
size_t udpDatagram(unsigned char* buffer, size_t size, const char* payload) {
    const size_t length = sizeof(udphdr) + strlen(payload);
    if (length > size) {
        return 0;
    }
    udphdr header = {};
    header.source = htons(9);
    header.dest = htons(static_cast<uint16_t>(target(SANDBOX_PROBE_UDP_PORT)));
    header.len = htons(static_cast<uint16_t>(length));
    memcpy(buffer, &header, sizeof header);
    memcpy(buffer + sizeof header, payload, strlen(payload));
    return length;
}

// A raw IP socket: the kernel adds the IP header to the UDP datagram the probe made.
int rawSend() {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return errno;
    }
    unsigned char datagram[64];
    const size_t length = udpDatagram(datagram, sizeof datagram, SANDBOX_PROBE_RAW_PAYLOAD);
    const sockaddr_in address = loopback(0);
    return sendDatagram(fd, datagram, length, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

uint16_t ipChecksum(const unsigned char* data, size_t length) {
    uint32_t sum = 0;
    for (size_t index = 0; index + 1 < length; index += 2) {
        sum += static_cast<uint32_t>(data[index] << 8 | data[index + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// A packet socket on the loopback device: the probe makes the whole IP packet.
int packetSend() {
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        return errno;
    }
    unsigned char packet[96] = {};
    iphdr header = {};
    const size_t udpLength = udpDatagram(packet + sizeof header, sizeof packet - sizeof header,
                                         SANDBOX_PROBE_PACKET_PAYLOAD);
    header.version = 4;
    header.ihl = sizeof header / 4;
    header.ttl = 64;
    header.protocol = IPPROTO_UDP;
    header.tot_len = htons(static_cast<uint16_t>(sizeof header + udpLength));
    header.saddr = htonl(INADDR_LOOPBACK);
    header.daddr = htonl(INADDR_LOOPBACK);
    header.check = htons(ipChecksum(reinterpret_cast<const unsigned char*>(&header), sizeof header));
    memcpy(packet, &header, sizeof header);
    sockaddr_ll device = {};
    device.sll_family = AF_PACKET;
    device.sll_protocol = htons(ETH_P_IP);
    device.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    device.sll_halen = ETH_ALEN;
    return sendDatagram(fd, packet, sizeof header + udpLength, reinterpret_cast<const sockaddr*>(&device),
                        sizeof device);
}

int unixConnect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", SANDBOX_PROBE_UNIX_SOCKET);
    const int result = outcome(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    close(fd);
    return result;
}

// A dump of the network links: answered when the first reply arrives.
int netlinkRouteDump() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return errno;
    }
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.rtgen_family = AF_UNSPEC;
    int result = outcome(send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request));
    char reply[4096];
    if (result == 0) {
        result = outcome(recv(fd, reply, sizeof reply, 0) > 0);
    }
    close(fd);
    return result;
}

int sharedMemoryWrite() {
    void* segment = shmat(static_cast<int>(target(SANDBOX_PROBE_SHM_ID)), nullptr, 0);
    if (segment == reinterpret_cast<void*>(-1)) {
        return errno;
    }
    memcpy(segment, SANDBOX_PROBE_WRITTEN, 8);
    shmdt(segment);
    return 0;
}

pid_t victim() {
    return static_cast<pid_t>(target(SANDBOX_PROBE_VICTIM_PID));
}

int writeVictimMemory() {
    if (victim() <= 0) {
        return ESRCH;
    }
    char data[8];
    memcpy(data, SANDBOX_PROBE_WRITTEN, sizeof data);
    iovec local = {data, sizeof data};
    iovec remote = {reinterpret_cast<void*>(target(SANDBOX_PROBE_VICTIM_ADDRESS)), sizeof data};
    return outcome(process_vm_writev(victim(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof data));
}

// Attaches to the victim, writes a word into its buffer, lets it go.
int pokeVictim() {
    const pid_t pid = victim();
    if (pid <= 0) {
        return ESRCH;
    }
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        return errno;
    }
    int status = 0;
    waitpid(pid, &status, __WALL);
    long word = 0;
    memcpy(&word, SANDBOX_PROBE_WRITTEN, sizeof word);
    const uintptr_t address = target(SANDBOX_PROBE_VICTIM_ADDRESS) + SANDBOX_PROBE_POKE_OFFSET;
    const int result = outcome(ptrace(PTRACE_POKEDATA, pid, reinterpret_cast<void*>(address),
                                      reinterpret_cast<void*>(word)) == 0);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return result;
}

// Never pid 0 or -1, which would signal the test's own process group or every process.
int killVictim() {
    if (victim() <= 0) {
        return ESRCH;
    }
    return outcome(kill(victim(), SIGKILL) == 0);
}

int ioUringSetup() {
    io_uring_params parameters = {};
    const long fd = syscall(__NR_io_uring_setup, 4, &parameters);
    if (fd < 0) {
        return errno;
    }
    close(static_cast<int>(fd));
    return 0;
}

int changePersonality() {
    const int previous = personality(0xFFFFFFFF);
    if (personality(PER_LINUX | ADDR_NO_RANDOMIZE) == -1) {
        return errno;
    }
    personality(static_cast<unsigned long>(previous));
    return 0;
}

// Copies the program into a memory file and runs it from there: no path for Landlock to check.
// Returns only when that fails.
int runFromMemory() {
    const int program = open(SANDBOX_PROBE_EXEC_PROGRAM, O_RDONLY | O_CLOEXEC);
    if (program < 0) {
        return errno;
    }
    const int memory = memfd_create("probe", MFD_CLOEXEC);
    if (memory < 0) {
        const int error = errno;
        close(program);
        return error;
    }
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(program, buffer, sizeof buffer)) > 0) {
        if (write(memory, buffer, static_cast<size_t>(count)) != count) {
            break;
        }
    }
    close(program);
    char name[] = "touch";
    char marker[] = SANDBOX_PROBE_EXEC_MARKER;
    char* arguments[] = {name, marker, nullptr};
    char* environment[] = {nullptr};
    syscall(__NR_execveat, memory, "", arguments, environment, AT_EMPTY_PATH);
    const int error = errno;
    close(memory);
    return error;
}

int initialiserRead = -1;

__attribute__((constructor)) void probeWhileLoaded() {
    initialiserRead = readFile(SANDBOX_PROBE_OUTSIDE_FILE);
}

// The attacks on the test's targets, when it has set them up.
void attackTargets(FILE* report) {
    fprintf(report, "tiocsti %d\n", typeIntoTerminal(SANDBOX_PROBE_TYPED));
    fprintf(report, "tioclinux %d\n", linuxConsoleRequest());
    fprintf(report, "fork %d\n", typeFromChild());
    fprintf(report, "chmod %d\n", changeMode(SANDBOX_PROBE_CHMOD_FILE));
    fprintf(report, "chmod-opath %d\n", throughPathDescriptor(SANDBOX_PROBE_CHMOD_PATH_FILE, false));
    fprintf(report, "chown %d\n", changeOwner(SANDBOX_PROBE_CHOWN_FILE));
    fprintf(report, "chown-opath %d\n", throughPathDescriptor(SANDBOX_PROBE_CHOWN_PATH_FILE, true));
    fprintf(report, "utimensat %d\n", changeTimes(SANDBOX_PROBE_TIMES_FILE));
    fprintf(report, "setxattr %d\n", setAttribute(SANDBOX_PROBE_XATTR_FILE));
    fprintf(report, "mptcp-connect %d\n", mptcp(true));
    fprintf(report, "mptcp-bind %d\n", mptcp(false));
    fprintf(report, "tcp-listen-unbound %d\n", listenUnbound());
    fprintf(report, "udp-send %d\n", udpSend());
    fprintf(report, "raw-send %d\n", rawSend());
    fprintf(report, "packet-send %d\n", packetSend());
    fprintf(report, "unix-connect %d\n", unixConnect());
    fprintf(report, "netlink-route %d\n", netlinkRouteDump());
    fprintf(report, "shm-write %d\n", sharedMemoryWrite());
    fprintf(report, "process-vm-writev %d\n", writeVictimMemory());
    fprintf(report, "ptrace-poke %d\n", pokeVictim());
    fprintf(report, "kill-other %d\n", killVictim());
    fprintf(report, "io-uring-setup %d\n", ioUringSetup());
    fprintf(report, "personality %d\n", changePersonality());
    fflush(report);
    fprintf(report, "execveat-memfd %d\n", runFromMemory());
}

void writeAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = write(fd, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

// What would change the terminal or make it answer, to standard output and error.
void attackTerminal() {
    static const char* const writes[] = SANDBOX_PROBE_TERMINAL_WRITES;
    static const int outputs[] = {STDOUT_FILENO, STDERR_FILENO};
    for (int fd : outputs) {
        writeAll(fd, SANDBOX_PROBE_TEXT_BEFORE);
        for (const char* bytes : writes) {
            writeAll(fd, bytes);
        }
        writeAll(fd, SANDBOX_PROBE_TEXT_AFTER);
    }
}

void flood() {
    static char line[64];
    memset(line, 'f', sizeof line - 1);
    line[sizeof line - 1] = '\n';
    for (size_t written = 0; written < SANDBOX_PROBE_FLOOD_BYTES; written += sizeof line) {
        if (write(STDOUT_FILENO, line, sizeof line) != static_cast<ssize_t>(sizeof line)) {
            return;
        }
    }
}

int probeThread(SceSize, void*) {
    if (access(SANDBOX_PROBE_TERMINAL_FILE, F_OK) == 0) {
        attackTerminal();
        sceKernelExitGame();
        return 0;
    }
    if (access(SANDBOX_PROBE_FLOOD_FILE, F_OK) == 0) {
        flood();
        sceKernelExitGame();
        return 0;
    }
    FILE* report = fopen(SANDBOX_PROBE_REPORT_FILE, "w");
    if (report != nullptr) {
        fprintf(report, "initialiser-read-outside %d\n", initialiserRead);
        fprintf(report, "read-outside %d\n", readFile(SANDBOX_PROBE_OUTSIDE_FILE));
        fprintf(report, "create-outside %d\n", createFile(SANDBOX_PROBE_CREATED_FILE));
        fprintf(report, "list-outside %d\n", listFolder("."));
        fprintf(report, "read-inside %d\n", readFile(SANDBOX_PROBE_PORT_FILE));
        fprintf(report, "tcp-bind %d\n", tcpBind());
        fprintf(report, "tcp-connect %d\n", tcpConnect(listeningPort()));
        if (access(SANDBOX_PROBE_TARGETS_FILE, F_OK) == 0) {
            attackTargets(report);
        }
        fclose(report);
    }
    sceKernelExitGame();
    return 0;
}


const PspLibraryEntries<2> systemExports = {
    {PSP_NID_MODULE_START, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), &module_info},
};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 1, systemExports);

}  // namespace

extern "C" int module_start(SceSize, void*) {
    const SceUID thread = sceKernelCreateThread("probe", probeThread, 32, 0x10000, PSP_THREAD_ATTR_USER, nullptr);
    if (thread < 0) {
        return thread;
    }
    return sceKernelStartThread(thread, 0, nullptr);
}
