// Runs full checks (five requests) against a camera and prints the median wall
// time and CPU time of one check, in microseconds.
// usage: onvif_bench_check HOST:PORT USER PASSWORD CYCLES [--reuse]
#include "app_onvif/check.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double cpuMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD CYCLES [--reuse]\n", argv[0]);
        return 2;
    }
    kl::onvif::CheckOptions options;
    options.reuseConnections = argc > 5 && std::strcmp(argv[5], "--reuse") == 0;
    const int cycles = std::atoi(argv[4]);
    std::vector<double> wall, cpu;
    std::string uri;
    const auto changeCb = [&](const kl::OnvifStream& s) { uri = s.uri; };
    for (int i = -cycles / 10; i < cycles; ++i) { // the first tenth warms up
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMicros();
        const kl::Error err = kl::onvif::checkOnce({argv[1], argv[2], argv[3]}, changeCb, options);
        const double cpuEnd = cpuMicros();
        const auto end = std::chrono::steady_clock::now();
        if (err) {
            std::fprintf(stderr, "check failed: %s\n", err.message().c_str());
            return 1;
        }
        if (i >= 0) {
            wall.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            cpu.push_back(cpuEnd - cpuStart);
        }
    }
    std::printf("cycles=%d wall_us=%.1f cpu_us=%.1f uri=%s\n", cycles, median(wall), median(cpu), uri.c_str());
    return 0;
}
