// A module that does what a hostile one could: it calls the C library directly, around the
// platform calls, from its initialiser (which runs while the runner loads the file) and from a
// thread of its own. It tries to read, create and list files outside the card, to read a file on
// the card, and to bind and connect TCP sockets; it writes the outcome of each attempt to a report
// on the card (sandbox_probe.h), then ends the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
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

int initialiserRead = -1;

__attribute__((constructor)) void probeWhileLoaded() {
    initialiserRead = readFile(SANDBOX_PROBE_OUTSIDE_FILE);
}

int probeThread(SceSize, void*) {
    FILE* report = fopen(SANDBOX_PROBE_REPORT_FILE, "w");
    if (report != nullptr) {
        fprintf(report, "initialiser-read-outside %d\n", initialiserRead);
        fprintf(report, "read-outside %d\n", readFile(SANDBOX_PROBE_OUTSIDE_FILE));
        fprintf(report, "create-outside %d\n", createFile(SANDBOX_PROBE_CREATED_FILE));
        fprintf(report, "list-outside %d\n", listFolder("."));
        fprintf(report, "read-inside %d\n", readFile(SANDBOX_PROBE_PORT_FILE));
        fprintf(report, "tcp-bind %d\n", tcpBind());
        fprintf(report, "tcp-connect %d\n", tcpConnect(listeningPort()));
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
