/*
 * Saves the shown frame as a PNG file or reads it as text. Both captures start from hostCopyFrame
 * and part ways when it has nothing to give: captureScreenshot fails with a message, while
 * captureScreenText goes on with a blank frame. For a PNG the pixels are packed to three bytes
 * each, encoded and handed to writeUserFile; for text they go through decodeScreen and screenText.
 */
#include "host/screenshot.h"

#include "host/input_file.h"
#include "host/screen_text.h"
#include "platform/host/host_control.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

bool writeScreenshotPng(const std::string& path, const std::vector<uint32_t>& pixels, std::string& error) {
    // The encoder is given only a pointer and the fixed dimensions, so a shorter vector would be
    // read past its end.
    if (pixels.size() != static_cast<size_t>(screenWidth) * screenHeight) {
        error = "cannot write the screenshot '" + path + "': the frame is not " + std::to_string(screenWidth) + "x" +
                std::to_string(screenHeight) + " pixels";
        return false;
    }
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t pixel : pixels) {
        // Red sits in the lowest byte: 0xFF3366CC gives CC, 66, 33, and the alpha FF is dropped.
        rgb.push_back(static_cast<uint8_t>(pixel));
        rgb.push_back(static_cast<uint8_t>(pixel >> 8));
        rgb.push_back(static_cast<uint8_t>(pixel >> 16));
    }
    // Encoded in memory and written by the runner itself: stbi_write_png ignores what fwrite and
    // fclose report, so a full disk would leave a cut file and a success.
    std::vector<unsigned char> png;
    // Captures nothing, since stb takes a plain function pointer; the vector arrives as the
    // context, and each call adds its piece at the end.
    const auto append = [](void* context, void* data, int size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), bytes, bytes + size);
    };
    if (stbi_write_png_to_func(append, &png, screenWidth, screenHeight, 3, rgb.data(), screenWidth * 3) == 0) {
        error = "cannot write " + std::string(screenshotRole) + " '" + path + "': the PNG could not be encoded";
        return false;
    }
    return writeUserFile(path, screenshotRole, png, error);
}

bool captureScreenshot(const std::string& path, std::string& error) {
    std::vector<uint32_t> pixels;
    if (!hostCopyFrame(pixels)) {
        error = "cannot write the screenshot '" + path + "': the module has not set a 32-bit frame buffer";
        return false;
    }
    return writeScreenshotPng(path, pixels, error);
}

std::string captureScreenText() {
    std::vector<uint32_t> pixels;
    if (!hostCopyFrame(pixels)) {
        // Zero is the background colour, so this decodes to 34 empty lines.
        pixels.assign(static_cast<size_t>(screenWidth) * screenHeight, 0);
    }
    return screenText(decodeScreen(pixels));
}
