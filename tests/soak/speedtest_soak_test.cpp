// The speed test under faults injected at random points of whole test runs: failing opens,
// reads and writes, short writes on a card with little room, and a heap that cannot get its
// memory. Each run follows a schedule drawn from its seed, so a failing run is repeated by
// its seed alone:
//
//   PSP_SOAK_RUNS   runs (default 100; docs/reliability.md has a run of 10,000)
//   PSP_SOAK_SEED   seed of the first run (default 1); run i uses seed + i
//
// Every run ends (Square and Triangle are held from a frame the schedule picks, so that
// passes that keep failing stop too), shows one outcome with the report the run gives for
// it, shows an error only after a fault that can cause it, and leaves no scratch file when
// it reaches its end.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest/test_run.h"
#include "tests/soak/soak_environment.h"
#include "tests/speedtest/speedtest_fixture.h"

namespace {

// One run's faults and settings, all drawn from its seed.
struct Schedule {
    int32_t size = 1024;
    int32_t writePasses = 48;
    int32_t readPasses = 48;
    double openFaults = 0;
    double readFaults = 0;
    double writeFaults = 0;
    double allocationFaults = 0;
    int64_t cardFreeBytes = -1;  // -1: no limit
    uint32_t clockStep = 1000;   // microseconds per clock reading
    uint64_t cancelFrame = 0;    // Square and Triangle held from this frame on

    explicit Schedule(uint32_t seed) {
        std::mt19937 random(seed);
        auto chance = [&](double probability) { return std::uniform_real_distribution<double>(0, 1)(random) < probability; };
        auto faultRate = [&] { return chance(0.5) ? std::uniform_real_distribution<double>(0.01, 0.4)(random) : 0.0; };
        const int32_t sizes[] = {1024, 3072, 65536, 200704};
        size = sizes[random() % 4];
        const int32_t passCounts[] = {FULL_PASS_COUNT, SINGLE_PASS_COUNT};
        writePasses = passCounts[random() % 2];
        readPasses = passCounts[random() % 2];
        openFaults = faultRate();
        readFaults = faultRate();
        writeFaults = faultRate();
        allocationFaults = chance(0.25) ? 0.5 : 0.0;
        if (chance(0.3)) {
            cardFreeBytes = static_cast<int64_t>(random() % (2 * static_cast<uint32_t>(size)));
        }
        const uint32_t clockSteps[] = {1000, 250000, 20000000};
        clockStep = clockSteps[random() % 3];
        cancelFrame = 1 + random() % 400;
    }

    bool anyFault() const {
        return openFaults > 0 || readFaults > 0 || writeFaults > 0 || allocationFaults > 0 || cardFreeBytes >= 0;
    }
};

class SpeedTestSoak : public SpeedTestFixture {};

TEST_F(SpeedTestSoak, everyRunEndsWithTheReportOfWhatWentWrong) {
    uint32_t runs = 0;
    uint32_t firstSeed = 0;
    ASSERT_TRUE(environmentNumber("PSP_SOAK_RUNS", 100, 1, UINT32_MAX, runs));
    ASSERT_TRUE(environmentNumber("PSP_SOAK_SEED", 1, 0, UINT32_MAX, firstSeed));
    const auto started = std::chrono::steady_clock::now();
    uint32_t runsDone = 0;
    int reachedEnd = 0;
    int abortedWrites = 0;
    for (uint32_t run = 0; run < runs; run++) {
        const uint32_t seed = firstSeed + run;
        SCOPED_TRACE("seed " + std::to_string(seed) + " (PSP_SOAK_SEED=" + std::to_string(seed) + " PSP_SOAK_RUNS=1)");
        // A hang shows in the test's output with the seed that caused it.
        std::fprintf(stderr, "speed test soak: seed %u\n", seed);
        if (run > 0) {
            TearDown();
            SetUp();
        }
        const Schedule schedule(seed);
        testSize = schedule.size;
        writePassCount = schedule.writePasses;
        readPassCount = schedule.readPasses;
        hostSetVirtualClock(1000000000000ull, schedule.clockStep);
        // A probability of 0 leaves the kind without faults.
        hostSetRandomFaults(HostFault::open, schedule.openFaults, seed);
        hostSetRandomFaults(HostFault::read, schedule.readFaults, seed + 1);
        hostSetRandomFaults(HostFault::write, schedule.writeFaults, seed + 2);
        hostSetRandomFaults(HostFault::partitionAlloc, schedule.allocationFaults, seed + 3);
        hostSetCardFreeBytes(schedule.cardFreeBytes);
        const uint64_t cancelFrame = hostFrameCount() + schedule.cancelFrame;
        hostSetButtonSource([cancelFrame] {
            return hostFrameCount() >= cancelFrame ? PSP_CTRL_SQUARE | PSP_CTRL_TRIANGLE : 0u;
        });

        runSpeedTest();

        const std::string screen = screenStream();
        const bool noMemory = screen.find("ERROR : Can NOT allocate necessary 16MB memory") != std::string::npos;
        const bool noFile = screen.find("ERROR : Can NOT create test file...") != std::string::npos;
        const bool sizeMismatch = screen.find("ERROR : Written file size mismach!") != std::string::npos;
        const bool writeAverage = screen.find("Average WRITE Time = ") != std::string::npos;
        const bool readAverage = screen.find("Average READ Time = ") != std::string::npos;
        const bool readError = screen.find("ERROR! Can not read enough data (not enough space?!)") != std::string::npos;
        const bool aborted = screen.find("ABORTING TEST... Sorry...") != std::string::npos;

        const bool writeAborted = !writeAverage;
        if (writeAborted) {
            abortedWrites++;
            // Exactly one of the three write failures, with its report; no read phase.
            EXPECT_EQ(int(noMemory) + int(noFile) + int(sizeMismatch), 1) << screen;
            EXPECT_TRUE(aborted) << screen;
            EXPECT_FALSE(readAverage || readError) << screen;
            if (sizeMismatch) {
                EXPECT_NE(screen.find("Only "), std::string::npos) << screen;
                EXPECT_NE(screen.find("Please check that you have enough space on the MemoryStick!"),
                          std::string::npos) << screen;
                EXPECT_FALSE(cardFileExists("test.zelkor")) << "a size check that failed removes its file";
            }
        } else {
            reachedEnd++;
            EXPECT_FALSE(noFile || sizeMismatch) << screen;
            // The read phase ends with its average or its error line, never both.
            EXPECT_NE(readAverage, readError) << screen;
            EXPECT_FALSE(cardFileExists("test.zelkor")) << "a run that reached its end left its scratch file";
        }

        // An error needs a fault that can cause it.
        EXPECT_TRUE(!noMemory || hostFaultsHit(HostFault::partitionAlloc) > 0);
        EXPECT_TRUE(!noFile || hostFaultsHit(HostFault::open) > 0);
        EXPECT_TRUE(!sizeMismatch || hostFaultsHit(HostFault::write) > 0 || schedule.cardFreeBytes >= 0);
        EXPECT_TRUE(!readError || schedule.anyFault());
        if (!schedule.anyFault()) {
            EXPECT_TRUE(writeAverage && readAverage) << screen;
        }
        runsDone++;
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "speed test soak: %u runs (seeds %u to %u) in %.1f s, %d reached their end, %d ended in the write "
                 "phase\n",
                 runsDone, firstSeed, firstSeed + runsDone - 1, seconds, reachedEnd, abortedWrites);
}

}  // namespace
