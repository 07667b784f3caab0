// A fresh host layer on a card of its own (tests/support/temporary_card.h), removed at the
// end of a benchmark.
#pragma once

#include "platform/host/host_control.h"
#include "tests/support/temporary_card.h"

class BenchCard {
public:
    BenchCard() {
        hostReset();
        card.make("psp_bench_card");
    }

private:
    TemporaryCard card;
};
