#pragma once

#include "core/error.h"
#include "core/video_size.h"

#include <cstdint>
#include <string>

namespace kl {

// One open v4l2loopback device as the set-up sees it: the kernel's device in
// the service, a model of one module version in tests.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // As ioctl(2): 0, or -1 with errno set.
    virtual int request(unsigned long code, void* arg) = 0;
    // Closes the descriptor and opens the device again.
    virtual Error reopen() = 0;
};

// The module's version as it tells it in sysfs ("0.15.0"), or "0.12 or older"
// where it has no such file (it came with 0.13).
std::string loopbackModuleVersion(const std::string& versionFile = "/sys/module/v4l2loopback/version");

// Whether a module of that version lets one application at a time stream
// from the device, as v4l2loopback does from 0.13 on (0.12 let several).
bool loopbackOneReader(const std::string& version);

// Makes the device an I420 `size` output at 30 frames a second that offers
// capture with that format while the service runs, on every module version:
// a keep_format left set (by a killed earlier run) is cleared and the device
// opened again, so that the format can change; the format is set; only then
// keep_format is set, because from 0.13 a device with keep_format keeps the
// format it has. `name` names the device and its module in errors:
// "/dev/video10 (v4l2loopback 0.15.0)". On success `keepFormatControl` is
// the control set (0: the module has none), for releaseKeepFormat.
Error setUpLoopback(DeviceHandle& device, const std::string& name, VideoSize size, uint32_t& keepFormatControl);

// Gives the format back to the module: keep_format to 0 where setUpLoopback
// set it, so a device nobody writes stops offering capture without a format.
Error releaseKeepFormat(DeviceHandle& device, const std::string& name, uint32_t keepFormatControl);

} // namespace kl
