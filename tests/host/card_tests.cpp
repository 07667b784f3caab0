// The card: path mapping and confinement (also against a link changed meanwhile), open
// flags, descriptors, seeking, the capacity limit, what a sync flushes and concurrent use.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include "host_fixture.h"
#include "platform/pspiofilemgr.h"

namespace {

// Writes straight to the host's file system, past the card's own calls, so a test can prepare
// files that the card did not see being written. The stream is closed on return, so the next call
// finds the whole text.
void writeHostFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Hands back the raw result of sceIoWrite, a byte count or an error code, so that tests can check
// short and refused writes as well.
int writeText(SceUID fd, const std::string& text) {
    return sceIoWrite(fd, text.data(), static_cast<SceSize>(text.size()));
}

// Reads from the current position to the end. The small chunk makes longer texts take several
// reads and so checks that the position moves on: "same file" arrives as 7 bytes, then 2, then 0.
// An error ends the loop just like the end of the file, so it shows up as missing text.
std::string readAll(SceUID fd) {
    std::string text;
    char chunk[7];
    int moved;
    while ((moved = sceIoRead(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(moved));
    }
    return text;
}

// Works on its own copy, for comparing lists whose order is not part of what a test expects.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Names and contents of the files in a host folder.
std::set<std::pair<std::string, std::string>> folderContents(const std::string& folder) {
    std::set<std::pair<std::string, std::string>> contents;
    // The iterator gives entries in no particular order; collecting them in a set makes two
    // snapshots comparable with ==.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        contents.emplace(entry.path().filename().string(), readHostFile(entry.path().string()));
    }
    return contents;
}

// The descriptor with which the iterator reads the folder is itself among the entries. It is there
// in both counts of a comparison, so the difference between two counts is right while a single
// count is one too high.
size_t openHostDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

// Whether the kernel offers openat2, with which the card is confined by the kernel itself.
// Without it (an old kernel, or qemu-user) the card checks each path and then opens it by
// name, which a link changed at the right moment can defeat.
bool kernelConfinesTheCard() {
#ifdef SYS_openat2
    struct open_how how = {};
    // O_PATH asks for a mere reference to the working folder, which is enough to find out whether
    // the call exists.
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return true;
    }
    // ENOSYS alone means that the call does not exist. A failure for another reason still comes
    // from a kernel that knows it.
    return errno != ENOSYS;
#else
    // The headers of this build have no number for the call, so the answer is settled at compile
    // time whatever kernel runs the test.
    return false;
#endif
}

// The calls return their error codes as int, where these are negative. Casting the constants once
// keeps the comparisons between equal types, and it is why the tests recognise an opened file by a
// result of at least 0.
constexpr int kNoEntry = static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
constexpr int kNoDevice = static_cast<int>(SCE_KERNEL_ERROR_NODEV);
constexpr int kBadDescriptor = static_cast<int>(SCE_KERNEL_ERROR_BADF);

}  // namespace

// The tests build their files in two places: cardRoot is what the console sees as ms0:, and
// temporary is the folder around it, which holds what the card must not reach. The link tests
// count on cardRoot lying directly in temporary, since a single ".." from the root has to arrive
// there.
class CardTest : public HostTest {};

// The device name is matched in any mix of cases, and "." and empty parts of the path vanish. A
// ".." takes back the part before it and has no effect at the root: in "ms0:/d/../../../x" the
// first one cancels d, the other two find nothing left to cancel, and "/x" remains. Paths without
// the exact device name are refused as an unknown device.
TEST_F(CardTest, consolePathsMapUnderTheRootAndNeverAboveIt) {
    struct Case {
        const char* consolePath;
        const char* relative;  // under the card root; nullptr for an error
        // Used by the rows whose relative is nullptr; the others expect 0.
        int error;
    };
    const Case cases[] = {
        {"ms0:/a.txt", "/a.txt", 0},
        {"MS0:/a.txt", "/a.txt", 0},
        {"mS0:/dir/b", "/dir/b", 0},
        {"ms0:/../x", "/x", 0},
        {"ms0:/d/../../../x", "/x", 0},
        {"ms0:./a/./b//c", "/a/b/c", 0},
        {"ms0:/d/..", "", 0},
        {"ms0:", "", 0},
        {"ms0:/", "", 0},
        {"/etc/passwd", nullptr, kNoDevice},
        {"a.txt", nullptr, kNoDevice},
        {"host0:/a.txt", nullptr, kNoDevice},
        {"ms1:/a.txt", nullptr, kNoDevice},
        {"ms00:/a.txt", nullptr, kNoDevice},
        {":/a.txt", nullptr, kNoDevice},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.consolePath);
        // A marker that shows whether a refused path leaves the output string alone.
        std::string hostPath = "unchanged";
        int result = hostResolvePath(test.consolePath, hostPath);
        if (test.relative == nullptr) {
            EXPECT_EQ(result, test.error);
            EXPECT_EQ(hostPath, "unchanged");
        } else {
            EXPECT_EQ(result, 0);
            // An empty relative path stands for the root itself, without a slash at its end.
            EXPECT_EQ(hostPath, cardRoot + test.relative);
        }
    }
}

TEST_F(CardTest, filesOutsideTheRootCannotBeReached) {
    writeHostFile(temporary + "/secret.txt", "secret");
    // The ".." stops at the root, so this asks for secret.txt inside the card, where there is
    // none. The two paths after it carry no device name and are refused for that reason.
    EXPECT_EQ(sceIoOpen("ms0:/../secret.txt", PSP_O_RDONLY, 0777), kNoEntry);
    EXPECT_EQ(sceIoOpen("/secret.txt", PSP_O_RDONLY, 0777), kNoDevice);
    EXPECT_EQ(sceIoRemove((temporary + "/secret.txt").c_str()), kNoDevice);
    EXPECT_EQ(readHostFile(temporary + "/secret.txt"), "secret");
}

// Covers links to a folder, to a file and to a name that does not exist yet, all with absolute
// targets outside the card. The refusal looks to the caller like a missing file. The last one
// matters for creation: a plain create through a dangling link would make the target outside.
TEST_F(CardTest, symbolicLinksLeadingOutsideAreRefused) {
    std::filesystem::create_directory(temporary + "/outside");
    writeHostFile(temporary + "/outside/file.txt", "outside");
    std::filesystem::create_directory_symlink(temporary + "/outside", cardRoot + "/dirLink");
    std::filesystem::create_symlink(temporary + "/outside/file.txt", cardRoot + "/fileLink");
    std::filesystem::create_symlink(temporary + "/outside/new.txt", cardRoot + "/danglingLink");

    std::string hostPath;
    EXPECT_EQ(hostResolvePath("ms0:/dirLink/file.txt", hostPath), kNoEntry);
    EXPECT_EQ(sceIoOpen("ms0:/dirLink/file.txt", PSP_O_RDONLY, 0777), kNoEntry);
    EXPECT_EQ(sceIoOpen("ms0:/dirLink/created.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777), kNoEntry);
    EXPECT_EQ(sceIoOpen("ms0:/fileLink", PSP_O_RDWR, 0777), kNoEntry);
    EXPECT_EQ(sceIoOpen("ms0:/danglingLink", PSP_O_WRONLY | PSP_O_CREAT, 0777), kNoEntry);
    EXPECT_EQ(sceIoRemove("ms0:/dirLink/file.txt"), kNoEntry);
    // The error codes alone would not reveal a file that was made or changed before the call was
    // refused, so the outside folder is looked at too.
    EXPECT_FALSE(std::filesystem::exists(temporary + "/outside/created.txt"));
    EXPECT_FALSE(std::filesystem::exists(temporary + "/outside/new.txt"));
    EXPECT_EQ(readHostFile(temporary + "/outside/file.txt"), "outside");
}

TEST_F(CardTest, relativeLinksClimbingOutOfTheRootAreRefused) {
    std::filesystem::create_directory(temporary + "/outside");
    writeHostFile(temporary + "/outside/file.txt", "outside");
    std::filesystem::create_directory(cardRoot + "/dir");
    // Relative targets count from the folder that holds the link. This one leads from the root to
    // temporary, while "../.." below starts in dir and needs two steps to reach the same place.
    std::filesystem::create_directory_symlink("..", cardRoot + "/parent");
    std::filesystem::create_directory_symlink("../..", cardRoot + "/dir/up2");
    std::filesystem::create_directory_symlink("../outside", cardRoot + "/sibling");
    std::filesystem::create_symlink("nowhere.txt", cardRoot + "/danglingInside");
    // Followed without confinement, each of these paths would arrive at the existing
    // outside/file.txt. The expected error thus comes from the refusal and not from a missing
    // target.
    for (const char* path : {"ms0:/parent/outside/file.txt", "ms0:/dir/up2/outside/file.txt",
                             "ms0:/sibling/file.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sceIoOpen(path, PSP_O_RDONLY, 0777), kNoEntry);
        EXPECT_EQ(sceIoRemove(path), kNoEntry);
    }
    EXPECT_EQ(sceIoOpen("ms0:/sibling/made.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777), kNoEntry);
    // A link leading nowhere stays refused even where its target would lie inside.
    EXPECT_EQ(sceIoOpen("ms0:/danglingInside", PSP_O_WRONLY | PSP_O_CREAT, 0777), kNoEntry);
    EXPECT_EQ(sceIoOpen("ms0:/danglingInside", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_EXCL, 0777), kNoEntry);
    EXPECT_FALSE(std::filesystem::exists(cardRoot + "/nowhere.txt"));
    EXPECT_EQ(folderContents(temporary + "/outside"),
              (std::set<std::pair<std::string, std::string>>{{"file.txt", "outside"}}));
}

// A second thread keeps turning a card link between a folder inside and folders outside
// (each turn one atomic rename) while this one reads, writes, creates and removes through
// it: every call either reaches the folder inside or is refused, and the folder outside
// keeps exactly its files and contents.
TEST_F(CardTest, aLinkChangedDuringCallsNeverLeadsOutside) {
    if (!kernelConfinesTheCard()) {
        GTEST_SKIP() << "no openat2 here: the card falls back on a check by name";
    }
    const std::string outside = temporary + "/outside";
    std::filesystem::create_directory(outside);
    writeHostFile(outside + "/data.txt", "outside");
    writeHostFile(outside + "/victim.txt", "victim");
    // Taken before the second thread starts, as the state that must still hold after the race.
    const auto outsideBefore = folderContents(outside);
    std::filesystem::create_directory(cardRoot + "/inside");
    writeHostFile(cardRoot + "/inside/data.txt", "inside");
    std::filesystem::create_directory_symlink("inside", cardRoot + "/swing");

    std::atomic<bool> stop{false};
    std::atomic<int> turns{0};
    std::thread turner([&] {
        // Two of the three targets lead outside, one by an absolute and one by a relative path, so
        // both forms take part in the race.
        const std::string targets[] = {"inside", outside, "../outside"};
        const std::string next = cardRoot + "/swing.next";
        const std::string link = cardRoot + "/swing";
        for (size_t turn = 0; !stop.load(); turn++) {
            // symlink fails if the name exists, so the new link is made under a second name and
            // renamed over the old one. The rename replaces it in one step: the calls under test
            // find an old or a new link, but no gap in which the name is missing.
            if (symlink(targets[turn % 3].c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0) {
                turns++;
            }
        }
    });

    int reached = 0;
    int refused = 0;
    // Goes on until both outcomes have come up 300 times. The limit of 20000 rounds ends the loop
    // even if one of them stays away, and the checks at the end then fail. Inside the loop there
    // are EXPECT checks and no ASSERT: an early return would destroy a thread that has not been
    // joined, which ends the whole program.
    for (int round = 0; round < 20000 && (reached < 300 || refused < 300); round++) {
        SceUID reader = sceIoOpen("ms0:/swing/data.txt", PSP_O_RDONLY, 0777);
        if (reader >= 0) {
            // The two data.txt files differ in content, so the text tells which folder the open
            // really reached.
            EXPECT_EQ(readAll(reader), "inside");
            sceIoClose(reader);
            reached++;
        } else {
            EXPECT_EQ(reader, kNoEntry);
            refused++;
        }
        SceUID writer = sceIoOpen("ms0:/swing/data.txt", PSP_O_RDWR, 0777);
        if (writer >= 0) {
            // Writes the text the inside file already has, so the reads of later rounds still
            // match. In the outside file the same six bytes would turn "outside" into "insidee"
            // and show in the final comparison.
            EXPECT_EQ(writeText(writer, "inside"), 6);
            sceIoClose(writer);
        }
        // The outside folder has no created.txt, so a creation that slipped through would add a
        // file there.
        SceUID created = sceIoOpen("ms0:/swing/created.txt", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_TRUNC, 0777);
        if (created >= 0) {
            writeText(created, "card");
            sceIoClose(created);
        }
        // Puts the file back by its real path and not through the link, so that each removal that
        // goes inside has something to remove. The file of the same name outside must survive.
        writeHostFile(cardRoot + "/inside/victim.txt", "card");
        sceIoRemove("ms0:/swing/victim.txt");
    }
    // The thread must have ended before the folders are compared, and it still uses stop, turns
    // and outside until then.
    stop = true;
    turner.join();

    EXPECT_EQ(folderContents(outside), outsideBefore);
    EXPECT_EQ(readHostFile(cardRoot + "/inside/data.txt"), "inside");
    // The race really ran: the link turned, and calls found it both ways.
    EXPECT_GT(turns.load(), 100);
    EXPECT_GE(reached, 300);
    EXPECT_GE(refused, 300);
}

TEST_F(CardTest, symbolicLinksInsideTheRootWork) {
    std::filesystem::create_directory(cardRoot + "/real");
    writeHostFile(cardRoot + "/real/data.txt", "inside");
    // The target is an absolute host path that lies inside the root. RESOLVE_BENEATH by itself
    // rejects absolute links, so this one works only if the card deals with them separately.
    std::filesystem::create_directory_symlink(cardRoot + "/real", cardRoot + "/alias");
    SceUID fd = sceIoOpen("ms0:/alias/data.txt", PSP_O_RDONLY, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "inside");
    EXPECT_EQ(sceIoClose(fd), 0);
}

TEST_F(CardTest, upperAndLowerCaseDeviceNamesNameTheSameFile) {
    SceUID writer = sceIoOpen("MS0:/test.zelkor", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(writeText(writer, "same file"), 9);
    EXPECT_EQ(sceIoClose(writer), 0);
    SceUID reader = sceIoOpen("ms0:/test.zelkor", PSP_O_RDONLY, 0777);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(readAll(reader), "same file");
    EXPECT_EQ(sceIoClose(reader), 0);
    EXPECT_EQ(sceIoRemove("ms0:/test.zelkor"), 0);
    EXPECT_FALSE(std::filesystem::exists(cardRoot + "/test.zelkor"));
}

// PSP_O_CREAT on an existing file opens it as it is: the five new bytes replace "hello" and "
// world" stays. With PSP_O_TRUNC added, the old content is gone before the write.
TEST_F(CardTest, createWithoutTruncateKeepsTheRestOfTheFile) {
    writeHostFile(cardRoot + "/f.txt", "hello world");
    SceUID fd = sceIoOpen("ms0:/f.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeText(fd, "HELLO"), 5);
    sceIoClose(fd);
    EXPECT_EQ(readHostFile(cardRoot + "/f.txt"), "HELLO world");

    fd = sceIoOpen("ms0:/f.txt", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_TRUNC, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeText(fd, "new"), 3);
    sceIoClose(fd);
    EXPECT_EQ(readHostFile(cardRoot + "/f.txt"), "new");
}

TEST_F(CardTest, appendWritesAtTheEndWhereverThePositionIs) {
    writeHostFile(cardRoot + "/log.txt", "first\n");
    SceUID fd = sceIoOpen("ms0:/log.txt", PSP_O_WRONLY | PSP_O_APPEND | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    // The seek itself succeeds, yet the write that follows must still land after "first\n" and not
    // over it.
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_SET), 0);
    EXPECT_EQ(writeText(fd, "second\n"), 7);
    sceIoClose(fd);
    EXPECT_EQ(readHostFile(cardRoot + "/log.txt"), "first\nsecond\n");
}

TEST_F(CardTest, openFlagsAndTheirErrors) {
    writeHostFile(cardRoot + "/exists.txt", "x");
    std::filesystem::create_directory(cardRoot + "/folder");
    struct Case {
        const char* path;
        int flags;
        int error;
    };
    // The console's read-only flag is a bit of its own, unlike the 0 of POSIX, so flags of 0 ask
    // for neither reading nor writing and are invalid. A folder opened as a file counts as
    // missing. An unknown device is reported before the file name matters.
    const Case cases[] = {
        {"ms0:/missing.txt", PSP_O_RDONLY, kNoEntry},
        {"ms0:/missing.txt", PSP_O_WRONLY, kNoEntry},
        {"ms0:/no/parent.txt", PSP_O_WRONLY | PSP_O_CREAT, kNoEntry},
        {"ms0:/folder", PSP_O_RDONLY, kNoEntry},
        {"ms0:/exists.txt", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_EXCL, static_cast<int>(SCE_ERROR_ERRNO_EEXIST)},
        {"ms0:/exists.txt", 0, static_cast<int>(SCE_ERROR_ERRNO_EINVAL)},
        {"flash0:/exists.txt", PSP_O_RDONLY, kNoDevice},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.path) + " flags " + std::to_string(test.flags));
        EXPECT_EQ(sceIoOpen(test.path, test.flags, 0777), test.error);
    }
    EXPECT_EQ(sceIoOpen(nullptr, PSP_O_RDONLY, 0777), static_cast<int>(SCE_ERROR_ERRNO_EINVAL));
    // The counterpart of the exclusive open refused above: with a name that is not taken it
    // succeeds.
    SceUID fresh = sceIoOpen("ms0:/fresh.txt", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_EXCL, 0777);
    EXPECT_GE(fresh, 0);
    sceIoClose(fresh);
}

// The wrong direction is reported like a bad descriptor, although the descriptor is open. Both are
// open on the same file at once, and the refused write must leave it unchanged.
TEST_F(CardTest, readOnlyRefusesWritesAndWriteOnlyRefusesReads) {
    writeHostFile(cardRoot + "/f.txt", "data");
    SceUID reader = sceIoOpen("ms0:/f.txt", PSP_O_RDONLY, 0777);
    SceUID writer = sceIoOpen("ms0:/f.txt", PSP_O_WRONLY, 0777);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    char buffer[4];
    EXPECT_EQ(writeText(reader, "no"), kBadDescriptor);
    EXPECT_EQ(sceIoRead(writer, buffer, sizeof buffer), kBadDescriptor);
    EXPECT_EQ(readHostFile(cardRoot + "/f.txt"), "data");
    sceIoClose(reader);
    sceIoClose(writer);
}

// Ten bytes read in steps of eight give 8, then 2, then 0. The end of the file is a count of 0 and
// not an error, and the same holds after a seek far beyond it, which is itself allowed.
TEST_F(CardTest, readsGiveShortCountsAtTheEndAndZeroPastIt) {
    writeHostFile(cardRoot + "/f.txt", "0123456789");
    SceUID fd = sceIoOpen("ms0:/f.txt", PSP_O_RDONLY, 0777);
    ASSERT_GE(fd, 0);
    char buffer[8];
    EXPECT_EQ(sceIoRead(fd, buffer, 8), 8);
    EXPECT_EQ(sceIoRead(fd, buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(sceIoRead(fd, buffer, 8), 0);
    EXPECT_EQ(sceIoLseek(fd, 100, PSP_SEEK_SET), 100);
    EXPECT_EQ(sceIoRead(fd, buffer, 8), 0);
    sceIoClose(fd);
}

TEST_F(CardTest, descriptorsTakeTheLowestFreeSlotFromThree) {
    SceUID first = sceIoOpen("ms0:/a", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    SceUID second = sceIoOpen("ms0:/b", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    SceUID third = sceIoOpen("ms0:/c", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 4);
    EXPECT_EQ(third, 5);
    // With 3 and 5 still open, the next file must get the freed 4 and not go on with 6.
    EXPECT_EQ(sceIoClose(second), 0);
    EXPECT_EQ(sceIoOpen("ms0:/d", PSP_O_WRONLY | PSP_O_CREAT, 0777), 4);
}

TEST_F(CardTest, badOrClosedDescriptorsAreRefused) {
    SceUID fd = sceIoOpen("ms0:/a", PSP_O_RDWR | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sceIoClose(fd), 0);
    char buffer[4] = {};
    // The values cover the edges of the table: the slot just closed, a negative number, numbers
    // below the first slot 3, the last slot 63 while it is unused, the first number past the
    // table, and one far outside.
    for (SceUID bad : {fd, -1, 0, 2, 63, 64, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sceIoClose(bad), kBadDescriptor);
        EXPECT_EQ(sceIoRead(bad, buffer, sizeof buffer), kBadDescriptor);
        EXPECT_EQ(sceIoWrite(bad, buffer, sizeof buffer), kBadDescriptor);
        EXPECT_EQ(sceIoLseek(bad, 0, PSP_SEEK_SET), kBadDescriptor);
    }
}

TEST_F(CardTest, aFullTableRefusesTheNextOpen) {
    std::vector<SceUID> open;
    // Fills the 61 slots from 3 to 63. The ASSERT stops at the first wrong number, since the later
    // checks rely on the whole list.
    for (int slot = 3; slot < 64; slot++) {
        SceUID fd = sceIoOpen(("ms0:/f" + std::to_string(slot)).c_str(), PSP_O_WRONLY | PSP_O_CREAT, 0777);
        ASSERT_EQ(fd, slot);
        open.push_back(fd);
    }
    EXPECT_EQ(sceIoOpen("ms0:/one-more", PSP_O_WRONLY | PSP_O_CREAT, 0777),
              static_cast<int>(SCE_KERNEL_ERROR_MFILE));
    // Entry 10 of the list is slot 13. Closing it must make room for exactly one file, which then
    // gets that same number.
    EXPECT_EQ(sceIoClose(open[10]), 0);
    EXPECT_EQ(sceIoOpen("ms0:/one-more", PSP_O_WRONLY | PSP_O_CREAT, 0777), open[10]);
}

TEST_F(CardTest, seekingReturnsSixtyFourBitPositions) {
    // Chosen to exceed 32 bits: a position of 5368709120 cut to 32 bits would come back as
    // 1073741824.
    constexpr SceOff fiveGiB = 5LL * 1024 * 1024 * 1024;
    writeHostFile(cardRoot + "/big", "");
    // Sets the length without writing data, so the file is large in size but takes hardly any room
    // on host file systems that support sparse files.
    ASSERT_EQ(truncate64((cardRoot + "/big").c_str(), fiveGiB), 0);
    SceUID fd = sceIoOpen("ms0:/big", PSP_O_RDWR, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_END), fiveGiB);
    // The positions follow from one another: 10 before the end, 4 forward is 6 before it, and the
    // 4 bytes of "tail" leave 2.
    EXPECT_EQ(sceIoLseek(fd, -10, PSP_SEEK_END), fiveGiB - 10);
    EXPECT_EQ(sceIoLseek(fd, 4, PSP_SEEK_CUR), fiveGiB - 6);
    EXPECT_EQ(writeText(fd, "tail"), 4);
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_CUR), fiveGiB - 2);
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_SET), 0);
    // A position beyond the end is accepted even when it is three times the size of the file.
    EXPECT_EQ(sceIoLseek(fd, 3 * fiveGiB, PSP_SEEK_SET), 3 * fiveGiB);
    sceIoClose(fd);
}

TEST_F(CardTest, seekingBeforeTheStartFailsAndKeepsThePosition) {
    writeHostFile(cardRoot + "/f", "0123456789");
    SceUID fd = sceIoOpen("ms0:/f", PSP_O_RDONLY, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sceIoLseek(fd, 4, PSP_SEEK_SET), 4);
    // Each of the three ways to seek would end at -1 here: directly, as 4 - 5, and as 10 - 11.
    // They give a plain -1, while an unknown way to seek gives an error code of its own.
    EXPECT_EQ(sceIoLseek(fd, -1, PSP_SEEK_SET), -1);
    EXPECT_EQ(sceIoLseek(fd, -5, PSP_SEEK_CUR), -1);
    EXPECT_EQ(sceIoLseek(fd, -11, PSP_SEEK_END), -1);
    EXPECT_EQ(sceIoLseek(fd, 0, 3), static_cast<int>(SCE_ERROR_ERRNO_EINVAL));
    // Asks for the position after all the failed seeks. It must still be 4, and the next byte read
    // confirms that the file really stands there.
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_CUR), 4);
    char next;
    EXPECT_EQ(sceIoRead(fd, &next, 1), 1);
    EXPECT_EQ(next, '4');
    sceIoClose(fd);
}

TEST_F(CardTest, removingAMissingFileIsNoSuchFile) {
    EXPECT_EQ(sceIoRemove("ms0:/missing"), kNoEntry);
    EXPECT_EQ(sceIoRemove("ms0:/no/such/folder/file"), kNoEntry);
    std::filesystem::create_directory(cardRoot + "/folder");
    // A folder is refused with its own error and stays, even though it is empty.
    EXPECT_EQ(sceIoRemove("ms0:/folder"), static_cast<int>(SCE_ERROR_ERRNO_EISDIR));
    EXPECT_TRUE(std::filesystem::is_directory(cardRoot + "/folder"));
}

TEST_F(CardTest, syncAcceptsOnlyTheCard) {
    SceUID fd = sceIoOpen("ms0:/f", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeText(fd, "durable"), 7);
    // The device name is matched in any case, as for paths, and the second argument may be 1 or 0.
    // Another device or a null name is an error.
    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    EXPECT_EQ(sceIoSync("MS0:", 0), 0);
    EXPECT_EQ(sceIoSync("host0:", 1), kNoDevice);
    EXPECT_EQ(sceIoSync(nullptr, 1), static_cast<int>(SCE_ERROR_ERRNO_EINVAL));
    sceIoClose(fd);
}

TEST_F(CardTest, syncFlushesTheFilesChangedSinceTheLastSyncAndTheirFolders) {
    writeHostFile(cardRoot + "/old.txt", "old");
    writeHostFile(cardRoot + "/untouched.txt", "untouched");
    std::filesystem::create_directory(cardRoot + "/sub");

    SceUID closedEarly = sceIoOpen("ms0:/a.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(closedEarly, "written, closed"), 15);
    EXPECT_EQ(sceIoClose(closedEarly), 0);
    SceUID stillOpen = sceIoOpen("ms0:/sub/b.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(stillOpen, "written, open"), 13);
    SceUID onlyRead = sceIoOpen("ms0:/old.txt", PSP_O_RDONLY, 0777);
    EXPECT_EQ(readAll(onlyRead), "old");
    SceUID openedForWriting = sceIoOpen("ms0:/untouched.txt", PSP_O_WRONLY, 0777);
    SceUID createdEmpty = sceIoOpen("ms0:/sub/../empty.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(createdEmpty, 0);

    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    EXPECT_EQ(sorted(hostLastCardSync().files), (std::vector<std::string>{"/a.txt", "/empty.txt", "/sub/b.txt"}));
    EXPECT_EQ(sorted(hostLastCardSync().folders), (std::vector<std::string>{"/", "/sub"}));

    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    EXPECT_TRUE(hostLastCardSync().files.empty());
    EXPECT_TRUE(hostLastCardSync().folders.empty());

    // Written again after a sync, and through two descriptors of one file: flushed once.
    SceUID second = sceIoOpen("ms0:/sub/b.txt", PSP_O_WRONLY | PSP_O_APPEND, 0777);
    EXPECT_EQ(writeText(stillOpen, "!"), 1);
    EXPECT_EQ(writeText(second, "?"), 1);
    EXPECT_EQ(sceIoSync("MS0:", 0), 0);
    EXPECT_EQ(hostLastCardSync().files, std::vector<std::string>{"/sub/b.txt"});
    EXPECT_EQ(hostLastCardSync().folders, std::vector<std::string>{"/sub"});

    // The second descriptor's write rode on the first's place in the list; in the next round,
    // with the first closed, its write takes a place of its own.
    EXPECT_EQ(sceIoClose(stillOpen), 0);
    EXPECT_EQ(writeText(second, "+"), 1);
    EXPECT_EQ(sceIoSync("ms0:", 0), 0);
    EXPECT_EQ(hostLastCardSync().files, std::vector<std::string>{"/sub/b.txt"});
    for (SceUID fd : {onlyRead, openedForWriting, createdEmpty, second}) {
        EXPECT_EQ(sceIoClose(fd), 0);
    }
}

TEST_F(CardTest, syncFlushesTheFolderOfARemovedFileButNotTheFile) {
    std::filesystem::create_directory(cardRoot + "/sub");
    SceUID fd = sceIoOpen("ms0:/sub/gone.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(fd, "soon gone"), 9);
    EXPECT_EQ(sceIoClose(fd), 0);
    EXPECT_EQ(sceIoRemove("ms0:/sub/gone.txt"), 0);
    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    // There is no file left to flush, but its folder has changed by the creation and the removal
    // and must still be written out.
    EXPECT_TRUE(hostLastCardSync().files.empty());
    EXPECT_EQ(hostLastCardSync().folders, std::vector<std::string>{"/sub"});

    // Removed, then made again under the same name (the host may give it the old inode
    // number): the new file is flushed.
    fd = sceIoOpen("ms0:/sub/again.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(fd, "first"), 5);
    EXPECT_EQ(sceIoClose(fd), 0);
    EXPECT_EQ(sceIoRemove("ms0:/sub/again.txt"), 0);
    fd = sceIoOpen("ms0:/sub/again.txt", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(fd, "second"), 6);
    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    EXPECT_EQ(hostLastCardSync().files, std::vector<std::string>{"/sub/again.txt"});
    EXPECT_EQ(sceIoClose(fd), 0);
}

TEST_F(CardTest, filesWaitingForTheSyncHoldABoundedNumberOfDescriptors) {
    constexpr int files = 300;
    constexpr int waitingLimit = 128;
    // The starting point for the counts below. Closing a file on the console side need not give
    // back its host descriptor, since the file may still be held for the next sync.
    size_t before = openHostDescriptors();
    for (int index = 0; index < files; index++) {
        std::string path = "ms0:/f" + std::to_string(index);
        SceUID fd = sceIoOpen(path.c_str(), PSP_O_WRONLY | PSP_O_CREAT, 0777);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(writeText(fd, "x"), 1);
        EXPECT_EQ(sceIoClose(fd), 0);
        EXPECT_LE(openHostDescriptors(), before + waitingLimit + 1);  // the files and their one folder
    }
    // The full list was flushed whenever one more file had to wait: the last ones wait.
    EXPECT_EQ(sceIoSync("ms0:", 1), 0);
    std::vector<std::string> expected;
    // 300 files with a limit of 128 leave 300 % 128 = 44. File 128 finds the list full and sets
    // off a flush, file 256 does so again, and the files from 256 to 299 are left for the explicit
    // sync.
    for (int index = files - files % waitingLimit; index < files; index++) {
        expected.push_back("/f" + std::to_string(index));
    }
    // Compared without sorting, so the files are also expected in the order in which they were
    // written.
    EXPECT_EQ(hostLastCardSync().files, expected);
    // After the sync no host descriptor may be left behind, neither of a file nor of the folder.
    EXPECT_EQ(openHostDescriptors(), before);
}

TEST_F(CardTest, theDefaultRootIsMs0InTheWorkingFolder) {
    // Drops the root that the test setup had chosen, so that the default is used.
    hostReset();
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(temporary);
    // The host's temporary folder may itself be reached through a link, so the expected path is
    // made canonical before the comparison.
    EXPECT_EQ(hostCardRoot(), std::filesystem::canonical(temporary).string() + "/ms0");
    EXPECT_TRUE(std::filesystem::is_directory(temporary + "/ms0"));
    // The working folder belongs to the whole process and would otherwise stay changed for the
    // tests that follow.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(hostSetCardRoot("/proc/no-such-folder/card"));
}

// A missing card folder is made only when its parent exists, as mkdir makes it; the setup
// says whether it was created and, on failure, names the path and the reason. A failed
// setting leaves the card where it was.
TEST_F(CardTest, aMissingCardFolderIsMadeOnlyInAnExistingFolder) {
    writeHostFile(temporary + "/plain", "a file");
    std::filesystem::create_directory(temporary + "/there");
    struct Case {
        std::string directory;
        bool accepted;
        bool created;
        std::string error;
    };
    // The rows build on each other: the first makes the folder and the second finds it already
    // there, so created changes from true to false for the same path. The failing rows differ in
    // their reason: a missing parent, a plain file as the card, and a plain file as the parent.
    const Case cases[] = {
        {temporary + "/new", true, true, ""},
        {temporary + "/new", true, false, ""},
        {temporary + "/there/", true, false, ""},
        {temporary + "/a/b/card", false, false,
         "cannot create the card folder '" + temporary + "/a/b/card': its parent folder '" + temporary +
             "/a/b' does not exist (only the last folder of the path is created)"},
        {temporary + "/plain", false, false, "cannot use '" + temporary + "/plain' as the card: Not a directory"},
        {temporary + "/plain/card", false, false,
         "cannot create the card folder '" + temporary + "/plain/card': Not a directory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.directory);
        // Has to be read before the call, as the root that a refused setting must leave in place.
        const std::string before = hostCardRoot();
        HostCardRootSetup setup;
        // Preset to the opposite of the expected value, so the check fails if the call does not
        // set it.
        setup.created = !test.created;
        EXPECT_EQ(hostSetCardRoot(test.directory, &setup), test.accepted);
        EXPECT_EQ(setup.created, test.created);
        EXPECT_EQ(setup.error, test.error);
        EXPECT_EQ(hostCardRoot(), test.accepted ? std::filesystem::canonical(test.directory).string() : before);
    }
    // A refused path must not leave behind the upper folders it would have needed.
    EXPECT_FALSE(std::filesystem::exists(temporary + "/a"));
    EXPECT_TRUE(std::filesystem::is_directory(temporary + "/new"));
}

TEST_F(CardTest, writesPastTheCapacityMoveOnlyWhatFits) {
    hostSetCardFreeBytes(100);
    SceUID fd = sceIoOpen("ms0:/f", PSP_O_RDWR | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    std::string sixty(60, 'a');
    EXPECT_EQ(writeText(fd, sixty), 60);
    EXPECT_EQ(hostCardFreeBytes(), 40);
    // Only 40 of the 60 bytes fit. A partly successful write returns the smaller count; the error
    // comes with the next write, when nothing fits any more.
    EXPECT_EQ(writeText(fd, sixty), 40);
    EXPECT_EQ(hostCardFreeBytes(), 0);
    EXPECT_EQ(writeText(fd, "x"), static_cast<int>(SCE_ERROR_ERRNO_ENOSPC));
    // Overwriting bytes the file already has takes no room.
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_SET), 0);
    EXPECT_EQ(writeText(fd, sixty), 60);
    // 60 + 40 bytes: the overwrite in between did not make the file longer.
    EXPECT_EQ(sceIoLseek(fd, 0, PSP_SEEK_END), 100);
    sceIoClose(fd);
    EXPECT_EQ(std::filesystem::file_size(cardRoot + "/f"), 100u);
}

TEST_F(CardTest, removingOrTruncatingGivesTheBytesBack) {
    hostSetCardFreeBytes(50);
    SceUID fd = sceIoOpen("ms0:/f", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    EXPECT_EQ(writeText(fd, std::string(30, 'a')), 30);
    sceIoClose(fd);
    EXPECT_EQ(hostCardFreeBytes(), 20);
    fd = sceIoOpen("ms0:/f", PSP_O_WRONLY | PSP_O_TRUNC, 0777);
    // Opening with PSP_O_TRUNC already gives back the 30 bytes, before anything is written: 20 +
    // 30 = 50. The 10 new bytes then leave 40, and removing the file brings it back to 50.
    EXPECT_EQ(hostCardFreeBytes(), 50);
    EXPECT_EQ(writeText(fd, std::string(10, 'b')), 10);
    sceIoClose(fd);
    EXPECT_EQ(hostCardFreeBytes(), 40);
    EXPECT_EQ(sceIoRemove("ms0:/f"), 0);
    EXPECT_EQ(hostCardFreeBytes(), 50);
    hostSetCardFreeBytes(-1);
    // A negative figure is reported as it was set and not turned into a count of bytes.
    EXPECT_EQ(hostCardFreeBytes(), -1);
}

TEST_F(CardTest, appendOnAFullCardIsNoSpace) {
    writeHostFile(cardRoot + "/log.txt", "already here");
    // Sets the room still free, not the size of the card: the 12 bytes already in the file do not
    // count against the 4.
    hostSetCardFreeBytes(4);
    SceUID fd = sceIoOpen("ms0:/log.txt", PSP_O_WRONLY | PSP_O_APPEND, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeText(fd, "123456"), 4);
    EXPECT_EQ(writeText(fd, "7"), static_cast<int>(SCE_ERROR_ERRNO_ENOSPC));
    sceIoClose(fd);
    EXPECT_EQ(readHostFile(cardRoot + "/log.txt"), "already here1234");
}

// The threads share the table of descriptors but each has a file of its own. A mix-up of slots or
// positions would show as a foreign or incomplete text, since each text names its thread and
// round.
TEST_F(CardTest, threadsUsingFilesAtOnceKeepTheirOwnData) {
    constexpr int threadCount = 8;
    constexpr int rounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; index++) {
        // The index is copied because the loop changes it while the threads run. The counter can
        // be shared by reference, as the threads are joined before it goes away.
        threads.emplace_back([index, &failures] {
            std::string path = "ms0:/thread" + std::to_string(index);
            for (int round = 0; round < rounds; round++) {
                std::string text = "thread " + std::to_string(index) + " round " + std::to_string(round);
                SceUID fd = sceIoOpen(path.c_str(), PSP_O_RDWR | PSP_O_CREAT | PSP_O_TRUNC, 0777);
                // The chain stops at the first step that goes wrong and counts one failure for the
                // round. If that happens before the close, the descriptor stays open.
                if (fd < 3 || writeText(fd, text) != static_cast<int>(text.size()) ||
                    sceIoLseek(fd, 0, PSP_SEEK_SET) != 0 || readAll(fd) != text || sceIoClose(fd) != 0) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Slot 3 is free again only if the threads have closed what they opened there.
    EXPECT_EQ(sceIoOpen("ms0:/after", PSP_O_WRONLY | PSP_O_CREAT, 0777), 3);
}

TEST_F(CardTest, closingWhileAnotherThreadReadsIsSafe) {
    writeHostFile(cardRoot + "/f", std::string(4096, 'r'));
    for (int round = 0; round < 50; round++) {
        SceUID fd = sceIoOpen("ms0:/f", PSP_O_RDONLY, 0777);
        // Getting slot 3 in each round shows that the round before gave it back. The ASSERT stands
        // before the thread is started, so returning here leaves no thread unjoined.
        ASSERT_EQ(fd, 3);
        std::atomic<int> unexpected{0};
        std::thread reader([fd, &unexpected] {
            char chunk[64];
            for (;;) {
                int moved = sceIoRead(fd, chunk, sizeof chunk);
                // Both endings are right, depending on who is faster: the descriptor is closed
                // under the reader, or the reader has reached the end of the file.
                if (moved == kBadDescriptor || moved == 0) {
                    return;
                }
                // 4096 bytes are exactly 64 chunks of 64, so a shorter count cannot come from the
                // end of the file. Together with the first byte this catches a read that the close
                // has cut short or led astray.
                if (moved != static_cast<int>(sizeof chunk) || chunk[0] != 'r') {
                    unexpected++;
                    return;
                }
            }
        });
        // The close must succeed even while the other thread is in the middle of a read.
        EXPECT_EQ(sceIoClose(fd), 0);
        // The reader uses a counter that lives in this round, so it has to end before the round
        // does.
        reader.join();
        EXPECT_EQ(unexpected.load(), 0);
    }
}
