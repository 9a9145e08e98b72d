#pragma once

// A camera's media profiles, as GetProfiles tells them, and the choice of the
// one whose stream fits the device.

#include "onvif.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kl::onvif {

// One media profile with, of its VideoEncoderConfiguration, Encoding ("JPEG",
// "H264", "H265" …; empty: none) and Resolution; a size or rate that is
// missing or no positive number is 0.
struct Profile {
    std::string token = {};
    std::string name = {};
    int frameRateLimit = 0; // RateControl/FrameRateLimit
    std::string encoding = {};
    int width = 0, height = 0;

    bool hasResolution() const { return width > 0 && height > 0; }
};

// The index of the profile that fits `camera` among `profiles` (not empty):
// the first with camera.profileToken when the camera has it, else the
// smallest video encoder resolution (in pixels) at least camera.videoSize in
// both dimensions, else the largest, else the first; of equal sizes, the
// earlier. A token that was named but is not theirs is told by the chosen
// profile's token differing from it.
size_t chooseProfile(const std::vector<Profile>& profiles, const OnvifCamera& camera);

} // namespace kl::onvif
