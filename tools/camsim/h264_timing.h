#pragma once

// Makes an H.264 stream look like one from a camera that sends no frame rate:
// the sequence parameter sets lose the timing info of their VUI, so a decoder
// downstream reports a variable frame rate (0/1).

#include "core/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kl::camsim {

// Copies an Annex B byte stream to `out`, with every SPS rewritten without
// VUI timing info; all other NAL units are copied unchanged. Fails on an SPS
// it cannot parse.
Error stripTimingInfo(std::span<const uint8_t> byteStream, std::vector<uint8_t>& out);

// True when the first SPS of the byte stream carries VUI timing info; false
// when it carries none or the stream has no SPS. Fails on an SPS it cannot parse.
Error hasTimingInfo(std::span<const uint8_t> byteStream, bool& present);

} // namespace kl::camsim
