// The control loop that main runs: once per display frame it reads the buttons, and
// whenever the button word has changed it runs the button handlers, which change the
// settings, print them, clear the screen, show the help screen or start a test run.
#pragma once

#include <stdint.h>

// Colour of all text after the title line.
#define TEXT_COLOR 0x00FFFFFFu

// The start of main: the exit callback, the console, digital sampling, the title line
// in the console's first colour, then white text and the first preset's size.
void startControl();

// One pass of the loop: reads a sample; when its word differs from lastButtons runs the
// handlers on it (a test run on START, then one more frame's wait); waits for the next
// frame. Returns the word the next pass compares with.
uint32_t controlLoopPass(uint32_t lastButtons);

// The loop itself: a pass per display frame, for ever, starting from no buttons.
[[noreturn]] void runControlLoop();

// Runs every handler whose button is held in buttons, in the fixed order SELECT,
// Cross, Square, Circle, Up, Down, R, L, Left, Right, Triangle, START.
void runButtonHandlers(uint32_t buttons);

// Prints the size line "\nTest Size is <KB>KB  (<MB>MB)", remainders dropped.
void printTestSize();

// Clears the screen and prints the help screen.
void showHelp();
