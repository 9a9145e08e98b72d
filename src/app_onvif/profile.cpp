#include "profile.h"

#include <cstdint>
#include <optional>

namespace kl::onvif {

size_t chooseProfile(const std::vector<Profile>& profiles, const OnvifCamera& camera)
{
    if (!camera.profileToken.empty())
        for (size_t i = 0; i < profiles.size(); ++i)
            if (profiles[i].token == camera.profileToken)
                return i;
    const auto pixels = [](const Profile& p) { return static_cast<int64_t>(p.width) * p.height; };
    std::optional<size_t> fitting, largest;
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Profile& p = profiles[i];
        if (!p.hasResolution())
            continue;
        // Strict comparisons: of equal sizes, the earlier profile stays.
        if (!largest || pixels(p) > pixels(profiles[*largest]))
            largest = i;
        if (p.width >= camera.videoSize.width && p.height >= camera.videoSize.height &&
            (!fitting || pixels(p) < pixels(profiles[*fitting])))
            fitting = i;
    }
    return fitting.value_or(largest.value_or(0));
}

} // namespace kl::onvif
