// A small baseline JPEG encoder (grayscale, standard tables) for the pictures the
// development device attaches to its events, so that no picture file has to ship.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace edge::devdevice {

// Encodes a width x height grayscale picture (both made multiples of 8 by rounding up;
// at most 2048 each) whose pixels `pixel(x, y)` gives. The result starts with the
// start-of-image marker FF D8 and ends with the end-of-image marker FF D9.
std::string EncodeGrayJpeg(int width, int height, const std::function<uint8_t(int, int)>& pixel);

// The event picture: a door in a frame on a gradient, with `seq` shown as a row of marks,
// so that pictures of different events differ.
std::string EventPicture(int seq);

}  // namespace edge::devdevice
