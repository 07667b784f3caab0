// PNG screenshots of the shown frame, and the screen text of the shown frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes screenWidth x screenHeight pixels (0xAABBGGRR words, row by row) as an RGB PNG:
// the colours the display shows, alpha left out. False with a message on failure.
bool writeScreenshotPng(const std::string& path, const std::vector<uint32_t>& pixels, std::string& error);

// Writes the frame the display shows now. False with a message when no frame buffer is set
// or the file cannot be written.
bool captureScreenshot(const std::string& path, std::string& error);

// The text the display shows now (34 lines); a blank screen before the module sets a frame.
std::string captureScreenText();
