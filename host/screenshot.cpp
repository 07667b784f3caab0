#include "host/screenshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

namespace {

// The file the encoder's bytes go to, and the errno of the first write that failed (0: none),
// so that a failed screenshot says why.
struct PngOutput {
    FILE* file;
    int error;
};

void writePngBytes(void* context, void* data, int size) {
    PngOutput& output = *static_cast<PngOutput*>(context);
    if (output.error == 0 && size > 0 && std::fwrite(data, 1, static_cast<size_t>(size), output.file) != static_cast<size_t>(size)) {
        output.error = errno != 0 ? errno : EIO;
    }
}

}  // namespace

bool writeScreenshotPng(const std::string& path, const std::vector<uint32_t>& pixels, std::string& error) {
    if (pixels.size() != static_cast<size_t>(screenWidth) * screenHeight) {
        error = "cannot write screenshot '" + path + "': the frame is not " + std::to_string(screenWidth) + "x" +
                std::to_string(screenHeight) + " pixels";
        return false;
    }
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t pixel : pixels) {
        rgb.push_back(static_cast<uint8_t>(pixel));
        rgb.push_back(static_cast<uint8_t>(pixel >> 8));
        rgb.push_back(static_cast<uint8_t>(pixel >> 16));
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write screenshot '" + path + "': " + std::strerror(errno);
        return false;
    }
    PngOutput output{file, 0};
    const bool encoded =
        stbi_write_png_to_func(writePngBytes, &output, screenWidth, screenHeight, 3, rgb.data(), screenWidth * 3) != 0;
    if (std::fclose(file) != 0 && output.error == 0) {
        output.error = errno;
    }
    if (output.error != 0) {
        error = "cannot write screenshot '" + path + "': " + std::strerror(output.error);
        return false;
    }
    if (!encoded) {
        error = "cannot write screenshot '" + path + "': the PNG encoder failed";
        return false;
    }
    return true;
}

bool captureScreenshot(const std::string& path, std::string& error) {
    std::vector<uint32_t> pixels;
    if (!hostCopyFrame(pixels)) {
        error = "cannot write screenshot '" + path + "': the module has not set a 32-bit frame buffer";
        return false;
    }
    return writeScreenshotPng(path, pixels, error);
}

std::string captureScreenText() {
    std::vector<uint32_t> pixels;
    if (!hostCopyFrame(pixels)) {
        pixels.assign(static_cast<size_t>(screenWidth) * screenHeight, 0);
    }
    return screenText(decodeScreen(pixels));
}
