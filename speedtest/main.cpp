// The program's main, run on "user_main": it sets up and then loops on the buttons for
// ever; the program ends only through the exit callback.
#include "speedtest/control_loop.h"

int main(int, char**) {
    startControl();
    runControlLoop();
}
