// The host layer's control interface: what the runner and the tests use to set up and
// drive the desktop stand-in for the console. Modules never see it; every failure path
// of module code is reached by injecting a fault here, never by a branch in the module.
//
// All functions are thread-safe unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- The whole host layer ----

// Returns every part of the host layer to its start state: card root ./ms0, 24 MiB user
// partition with nothing allocated, no files open, no buttons, virtual vblank with frame
// count 0, real clock, no faults, no capacity limit, no hooks, no frame buffer set,
// threads and callbacks forgotten. Tests call it in SetUp. Not to be called while module
// threads are still running.
void hostReset();

// hostReset() for a caller that runs many short inputs on one card (the fuzz targets): the
// same, but the card root stays as it is set, so that it is not made and resolved again.
void hostResetKeepingCardRoot();

// ---- Card ----

// Maps "ms0:" to this directory. A missing directory is created when its parent folder
// exists (as mkdir does, not mkdir -p). Returns false if it cannot be made or used; setup, when
// given, tells whether the directory was created and, on failure, why (naming the path).
struct HostCardRootSetup {
    bool created = false;
    std::string error;
};
bool hostSetCardRoot(const std::string& directory, HostCardRootSetup* setup = nullptr);
std::string hostCardRoot();

// Resolves a console path to a host path under the card root. Returns 0 and the host path,
// or the console's negative error code (unknown device, a path leaving the root). Its links
// are checked by name; the card's file calls do not go through this path but resolve each
// path beneath the root's descriptor, where the kernel refuses any step out of it.
int hostResolvePath(const char* consolePath, std::string& hostPath);

// Limits the bytes the card can still take; -1 removes the limit. A write that would grow
// files past the limit moves only what fits; a write of which nothing fits returns
// 0x8001001C. Removing or truncating files gives their bytes back.
void hostSetCardFreeBytes(int64_t freeBytes);
int64_t hostCardFreeBytes();

// What the last sceIoSync of the card made durable: the files written, created or
// truncated since the sync before (and not removed since), then the folders they lie in
// and the folders files were removed from, each once, by the card path it was reached by
// ("/dir/file", "/" for the root), in the order flushed. At most 128 files and 128 folders
// wait for a sync; when one more must, everything waiting is flushed first, and that flush
// is in no report.
struct HostCardSync {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};
HostCardSync hostLastCardSync();

// ---- Memory (user partition 2) ----

// Sets the size of the user partition (default 24 MiB). Only before anything is allocated.
void hostSetUserMemorySize(uint32_t bytes);

// The name a block was allocated with (cut to 31 characters); empty for an unknown block.
std::string hostBlockName(int32_t blockId);

// ---- Faults ----

enum class HostFault { partitionAlloc, open, read, write, threadCreate };

// Whether an injected fault fails the nth call alone, or the nth and every call after it.
enum class HostFaultRepeat { once, fromThenOn };

// Makes the nth call of this kind from now on (1 = the next one) fail, once or from then on.
// errorCode 0 picks the console's usual error for the kind. A faked failure still releases
// any real host resource it took.
void hostInjectFault(HostFault kind, int nth, HostFaultRepeat repeat, int errorCode = 0);

// Makes each call of this kind fail with the given probability, from a seeded
// generator (repeatable from the seed). A probability of 0 turns it off.
void hostSetRandomFaults(HostFault kind, double probability, uint32_t seed, int errorCode = 0);

// Cancels every injected fault of the kind.
void hostClearFaults(HostFault kind);

// Number of faults of the kind actually injected since the last reset.
int hostFaultsHit(HostFault kind);

// ---- Buttons ----

// The button word every controller read returns from now on (until changed).
void hostSetButtons(uint32_t buttons);

// A queue of button words taken one per frame (each vertical blank moves to the next);
// the last one stays held.
void hostQueueButtons(const std::vector<uint32_t>& perFrame);

// A source asked for the button word at every controller read; replaces the above.
void hostSetButtonSource(std::function<uint32_t()> source);

// ---- Vertical blank and frames ----

enum class HostVblankMode { real, virtualFrames };
void hostSetVblankMode(HostVblankMode mode);
uint64_t hostFrameCount();

// Called on the waiting thread at every vertical blank, after the frame count moved.
// The runner steps its script from here.
void hostSetFrameHook(std::function<void(uint64_t frame)> hook);

// ---- Display ----

struct HostFrameBuffer {
    const void* address = nullptr;  // as the module passed it (may be the uncached view)
    int bufferWidth = 0;
    int pixelFormat = 0;
    bool set = false;
};
HostFrameBuffer hostFrameBuffer();

// The same without taking a lock, so async-signal-safe: what the runner's crash handler
// records. A read racing a change gives the settings before or after it, never a mix.
HostFrameBuffer hostFrameBufferWithoutLock();

// Sets the shown frame's settings directly, as sceDisplaySetFrameBuf records them: the
// runner's supervisor shows the frame its child process had set, in the video memory both
// processes share.
void hostSetFrameBuffer(const HostFrameBuffer& shown);

// Copies the shown frame, 480 x 272 pixels as the display reads them (32-bit words,
// 0xAABBGGRR), row by row. False when no frame buffer is set or the format is not 3.
bool hostCopyFrame(std::vector<uint32_t>& pixels);

// Base of the 2 MiB video memory (cached view) and the uncached alias bit.
void* hostVideoMemory();

// ---- Clock ----

// Makes the clock virtual: the first read gives startMicroseconds, and every read of
// sceKernelGetSystemTimeLow or sceKernelLibcGettimeofday advances it by stepMicroseconds
// afterwards (time of day = microseconds since 1970).
void hostSetVirtualClock(uint64_t startMicroseconds, uint32_t stepMicroseconds);
void hostSetRealClock();

// ---- Quit and exit ----

// Delivers the system's quit request: notifies the registered exit callback, which runs on
// the thread that created it once that thread sleeps in sceKernelSleepThreadCB. Returns
// false when no exit callback is registered.
bool hostRequestQuit();

// What sceKernelExitGame does: by default flush standard output and end the process with
// status 0. The runner sets its own (restore the terminal, print the screen, stop the trace
// plug-in); tests set one that records the call. The handler must not return: if it does,
// the calling thread ends.
void hostSetExitHandler(std::function<void()> handler);

// ---- Threads ----

// Waits until every thread created through sceKernelCreateThread and started has ended or
// sleeps in sceKernelSleepThreadCB, or the timeout passes. True when that happened.
bool hostWaitThreadsIdle(int timeoutMilliseconds);

// ---- Table of calls ----

struct HostCall {
    const char* library;
    const char* name;
    uint32_t nid;
    void (*address)();
};

// Every platform call the host layer implements.
const std::vector<HostCall>& hostCalls();
const HostCall* hostFindCall(uint32_t nid);
const HostCall* hostFindCallByName(const char* name);
