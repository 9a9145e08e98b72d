#pragma once

// Finding the cameras of the local network with a WS-Discovery probe, as
// ONVIF cameras announce themselves: for the settings window's "Найти камеры".

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kl {

// One camera that answered, in texts that are safe to show: valid UTF-8
// without control characters.
struct DiscoveredCamera {
    std::string name;     // from its scope onvif://www.onvif.org/name/…; may be empty
    std::string hardware; // from its scope onvif://www.onvif.org/hardware/…; may be empty
    std::string address;  // host[:port] for the IP-адрес field
    std::string xaddr;    // the device service's address it announced

    friend bool operator==(const DiscoveredCamera&, const DiscoveredCamera&) = default;
};

struct DiscoveryOptions {
    // How long answers are collected after the probe went out.
    std::chrono::milliseconds listen{3000};
    // At most this many cameras are listed; the search ends once it has them.
    size_t maxCameras = 32;
    // Where the probe goes: the WS-Discovery group and port.
    std::string group = "239.255.255.250";
    uint16_t port = 3702;
};

// Sends one probe for network video transmitters on every IPv4 interface that
// is up and can multicast, and collects the answers to it until the listening
// time is over, `ctx` ends or the list is full. Each camera comes once, sorted
// by address; answers that are malformed or answer another probe are ignored.
// No answer is no error: `out` is empty. Fails when no probe could be sent.
Error discoverCameras(const Context& ctx, const DiscoveryOptions& options, std::vector<DiscoveredCamera>& out);

} // namespace kl
