// The trace summary's table: order, shares, averages, errors and the totals line.
#include <gtest/gtest.h>

#include "host/trace_summary.h"

namespace {

// Checks the whole text that formatTraceSummary returns for small sets of made-up totals. Each
// case builds its rows with one helper, some of them out of order so that sorting shows, and
// spells out the finished table between a shared header and rule. Comparing complete strings fixes
// column widths and rounding along with order and sums, so a changed width means editing the
// expected lines too.
SummaryRow row(const char* name, bool errorsCounted, uint64_t calls, uint64_t errors, uint64_t total,
               uint64_t maximum) {
    SummaryRow made;
    made.name = name;
    // False puts '-' in the errors column and keeps the row's errors out of the total: the 7 given
    // to sceIoRead below show nowhere.
    made.errorsCounted = errorsCounted;
    made.totals.calls = calls;
    made.totals.errors = errors;
    made.totals.totalNanoseconds = total;
    made.totals.maximumNanoseconds = maximum;
    return made;
}

const std::string header =
    "% time     seconds  usecs/call   max usecs      calls    errors call\n"
    "------ ----------- ----------- ----------- ---------- --------- ----------------\n";
const std::string rule = "------ ----------- ----------- ----------- ---------- --------- ----------------\n";

TEST(TraceSummary, tableOfCases) {
    struct Case {
        const char* what;
        std::vector<SummaryRow> rows;
        std::string expected;
    };
    // Rounding is done per line, from nanoseconds: three rows of 600 ns each show 0.000001
    // seconds, yet their total of 1800 ns shows 0.000002. The total's average is all time over all
    // calls, not a mean of the averages: 4000 ns over 6 calls gives 0.67 usecs.
    const Case cases[] = {
        {"busiest first; a call never made is left out; '-' where the result is no int",
         {row("sceIoLseek", false, 4, 0, 1000, 500), row("sceIoSync", true, 0, 0, 0, 0),
          row("sceIoOpen", true, 2, 1, 3000, 2000)},
         header +
             " 75.00    0.000003        1.50        2.00          2         1 sceIoOpen\n"
             " 25.00    0.000001        0.25        0.50          4         - sceIoLseek\n" +
             rule + "100.00    0.000004        0.67        2.00          6         1 total\n"},
        {"equal times: more calls first, then by name",
         {row("b", true, 1, 0, 600, 600), row("c", true, 2, 0, 600, 400), row("a", true, 1, 1, 600, 600)},
         header +
             " 33.33    0.000001        0.30        0.40          2         0 c\n"
             " 33.33    0.000001        0.60        0.60          1         1 a\n"
             " 33.33    0.000001        0.60        0.60          1         0 b\n" +
             rule + "100.00    0.000002        0.45        0.60          4         1 total\n"},
        {"long calls: seconds and microseconds; errors only of int calls in the total",
         {row("sceIoSync", true, 3, 2, 2500000000, 2000000000), row("sceIoRead", false, 1, 7, 1500000, 1500000)},
         header +
             " 99.94    2.500000   833333.33  2000000.00          3         2 sceIoSync\n"
             "  0.06    0.001500     1500.00     1500.00          1         - sceIoRead\n" +
             rule + "100.00    2.501500   625375.00  2000000.00          4         2 total\n"},
        {"nothing called: the header and a zero total", {row("sceIoOpen", true, 0, 0, 0, 0)},
         header + rule + "  0.00    0.000000        0.00        0.00          0         0 total\n"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(formatTraceSummary(test.rows), test.expected) << test.what;
    }
}

}  // namespace
