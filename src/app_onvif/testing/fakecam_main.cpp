// kinolink-fakecam: serves the fake ONVIF camera until SIGINT or SIGTERM.
#include "fake_camera.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns command line options into a FakeCameraConfig, starts one FakeCamera from it and keeps the
// process alive until a stop signal arrives. Options are handled in one pass from left to right,
// so a later one acts on what earlier ones left in the config; only the frame rate limit is held
// back until all profiles are known. Two helpers decode the option values that have a syntax of
// their own. The listening line is printed after the address is bound, so a script can wait for
// it. The exit code is 2 for a bad command line, 1 when binding failed, else 0.
const char* usage =
    "usage: kinolink-fakecam [options]\n"
    "  --host ADDR            address to listen on (default 127.0.0.1)\n"
    "  --port N               port (default 0: a free one)\n"
    "  --user NAME            user name the camera asks for; empty: no authentication (default admin)\n"
    "  --password TEXT        its password (default secret)\n"
    "  --http-auth KIND       HTTP authentication it demands besides WS-Security: none, digest,\n"
    "                         digest-sha256, basic (the only scheme offered) or digest-or-basic\n"
    "                         (both offered) (default none)\n"
    "  --stream-uri URI       the stream URI it reports\n"
    "  --profiles N           number of media profiles, 0 to 3 or more (default 1)\n"
    "  --profile T:N:E:WxH:F  a media profile: token T, name N, encoding E (empty: none),\n"
    "                         resolution WxH (empty: none), frame rate limit F (0: none); the first\n"
    "                         replaces the default one, each one more adds a profile\n"
    "  --frame-rate-limit N   the profiles' frame rate limit; 0: none (default 25)\n"
    "  --media-path PATH      path of the media service (default /onvif/Media)\n"
    "  --media-xaddr URL      media address it reports (default: its own)\n"
    "  --clock-offset SEC     its clock against the local one, in seconds\n"
    "  --tz TZ                POSIX time zone it reports (default UTC0)\n"
    "  --no-utc               report only the local date and time\n"
    "  --style NAME           answer prefixes: soap-env, env, local (default soap-env)\n"
    "  --lenient              answer requests of another form instead of a fault\n"
    "  --nodelay              set TCP_NODELAY on its connections\n"
    "  --misbehave OP=KIND    OP an operation name or '*'; KIND one of http401 (with a Digest\n"
    "                         challenge), http401-bare (without), status:CODE, fault500,\n"
    "                         two-body, bad-duration, slow:MS, hang, stall-body, oversized, dtd-bomb,\n"
    "                         xxe, not-xml (repeatable)\n"
    "  --verbose              print each request's operation, profile token, HTTP authentication and\n"
    "                         form violations on standard error\n"
    "Prints \"listening on HOST:PORT\" on standard output once it serves.\n";

// Adds one OP=KIND entry to config.misbehave. Returns false, with the config untouched, when there
// is no '=' or the kind is unknown; the operation name itself is not checked.
bool parseMisbehaviour(const std::string& arg, kl::testing::FakeCameraConfig& config)
{
    using kl::testing::Misbehaviour;
    const size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    // "GetCapabilities=slow:1500" gives op "GetCapabilities" and kind "slow:1500", which ends as a
    // delay of 1500 ms.
    const std::string op = arg.substr(0, eq), kind = arg.substr(eq + 1);
    // Whatever a branch below does not set keeps the struct's default, so fault500 answers with
    // the default faultCodes.
    kl::testing::MisbehaviourSetting setting;
    if (kind == "http401" || kind == "http401-bare") {
        setting.kind = Misbehaviour::HttpStatus;
        setting.status = 401;
        setting.challenge = kind == "http401";
    } else if (kind.rfind("status:", 0) == 0) {
        setting.kind = Misbehaviour::HttpStatus;
        // 7 is the length of "status:", so "status:503" parses "503". The challenge flag stays
        // true here, which makes "status:401" equal to "http401".
        setting.status = std::atoi(kind.c_str() + 7);
    } else if (kind == "fault500") {
        setting.kind = Misbehaviour::Fault;
    } else if (kind == "two-body") {
        setting.kind = Misbehaviour::TwoBodyElements;
    } else if (kind == "bad-duration") {
        setting.kind = Misbehaviour::BadDuration;
    } else if (kind.rfind("slow:", 0) == 0) {
        setting.kind = Misbehaviour::Slow;
        setting.delay = std::chrono::milliseconds(std::atoll(kind.c_str() + 5));
    } else if (kind == "hang") {
        setting.kind = Misbehaviour::Hang;
    } else if (kind == "stall-body") {
        setting.kind = Misbehaviour::StallBody;
    } else if (kind == "oversized") {
        setting.kind = Misbehaviour::Oversized;
    } else if (kind == "dtd-bomb") {
        setting.kind = Misbehaviour::DtdBomb;
    } else if (kind == "xxe") {
        setting.kind = Misbehaviour::ExternalEntity;
    } else if (kind == "not-xml") {
        setting.kind = Misbehaviour::NotXml;
    } else {
        return false;
    }
    // Assignment, not insertion: when an operation is given twice, the last kind wins. "*" is
    // stored as a key like any other name.
    config.misbehave[op] = setting;
    return true;
}

// "TOKEN:NAME:ENCODING:WxH:FPS".
bool parseProfile(const std::string& arg, kl::testing::FakeProfile& out)
{
    // Splits at every colon and keeps empty fields, because an empty encoding or resolution has a
    // meaning. "P2:sub::640x360:15" gives "P2", "sub", "", "640x360" and "15".
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t colon = arg.find(':', from);
        parts.push_back(arg.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    // Exactly five fields are required, so neither token nor name can contain a colon. The token
    // must not be empty; the name may be.
    if (parts.size() != 5 || parts[0].empty())
        return false;
    // The zeros replace the struct's defaults of 1920x1080 and 25, so that an empty resolution
    // field means no Resolution element. From here on `out` is overwritten even if a later check
    // fails; main exits in that case.
    out = {.name = parts[1], .token = parts[0], .frameRateLimit = 0, .encoding = parts[2], .width = 0, .height = 0};
    // Both numbers must convert: "640x360" yields 2, while "640" yields 1 and is refused.
    if (!parts[3].empty() && std::sscanf(parts[3].c_str(), "%dx%d", &out.width, &out.height) != 2)
        return false;
    char* end = nullptr;
    out.frameRateLimit = static_cast<int>(std::strtol(parts[4].c_str(), &end, 10));
    // strtol leaves `end` at the first character it did not use, so "25fps" stops at 'f' and is
    // refused. An empty field needs its own test, since it would otherwise pass as 0.
    return !parts[4].empty() && *end == '\0' && out.frameRateLimit >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    kl::testing::FakeCameraConfig config;
    bool verbose = false;
    int frameRateLimit = -1; // -1: as the profiles come
    bool ownProfiles = false;  // a --profile replaced the default ones
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and advances the loop's own `i`, so the loop
        // does not read it as an option. Call it just once per option. The value is taken as it
        // stands, even if it starts with dashes.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") {
            config.host = value();
        } else if (a == "--port") {
            config.port = std::atoi(value().c_str());
        } else if (a == "--user") {
            config.user = value();
        } else if (a == "--password") {
            config.password = value();
        } else if (a == "--stream-uri") {
            config.streamUri = value();
        } else if (a == "--profiles") {
            const int n = std::atoi(value().c_str());
            // Replaces all profiles gathered so far; 0 leaves the camera with none. For 3 the
            // names are mainStream, subStream1 and subStream2, with tokens Profile_1 to Profile_3.
            config.profiles.clear();
            for (int p = 0; p < n; ++p)
                config.profiles.push_back({p == 0 ? "mainStream" : "subStream" + std::to_string(p),
                                           "Profile_" + std::to_string(p + 1)});
        } else if (a == "--profile") {
            kl::testing::FakeProfile profile;
            if (!parseProfile(value(), profile)) {
                std::fprintf(stderr, "bad --profile value\n%s", usage);
                return 2;
            }
            // Only the first --profile clears the list, which also drops what an earlier
            // --profiles made; later ones append.
            if (!ownProfiles)
                config.profiles.clear();
            ownProfiles = true;
            config.profiles.push_back(profile);
        } else if (a == "--http-auth") {
            const std::string kind = value();
            if (kind == "none")
                config.httpAuth = kl::testing::HttpAuth::None;
            else if (kind == "digest")
                config.httpAuth = kl::testing::HttpAuth::Digest;
            else if (kind == "digest-sha256")
                config.httpAuth = kl::testing::HttpAuth::DigestSha256;
            else if (kind == "basic")
                config.httpAuth = kl::testing::HttpAuth::Basic;
            else if (kind == "digest-or-basic")
                config.httpAuth = kl::testing::HttpAuth::DigestOrBasic;
            else {
                std::fprintf(stderr, "unknown --http-auth %s\n%s", kind.c_str(), usage);
                return 2;
            }
        } else if (a == "--frame-rate-limit") {
            frameRateLimit = std::atoi(value().c_str());
        } else if (a == "--media-path") {
            config.mediaPath = value();
        } else if (a == "--media-xaddr") {
            config.mediaXAddr = value();
        } else if (a == "--clock-offset") {
            config.clockOffset = std::chrono::seconds(std::atoll(value().c_str()));
        } else if (a == "--tz") {
            config.tz = value();
        } else if (a == "--no-utc") {
            config.reportUtc = false;
        } else if (a == "--style") {
            const std::string s = value();
            if (s == "soap-env")
                config.style = kl::testing::AnswerStyle::SoapEnv;
            else if (s == "env")
                config.style = kl::testing::AnswerStyle::Env;
            else if (s == "local")
                config.style = kl::testing::AnswerStyle::Local;
            else {
                std::fprintf(stderr, "unknown style %s\n%s", s.c_str(), usage);
                return 2;
            }
        } else if (a == "--nodelay") {
            config.tcpNoDelay = true;
        } else if (a == "--lenient") {
            config.strictForm = false;
        } else if (a == "--misbehave") {
            if (!parseMisbehaviour(value(), config)) {
                std::fprintf(stderr, "bad --misbehave value\n%s", usage);
                return 2;
            }
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }

    // Applied after the loop so that the option works wherever it stands among the profile
    // options. It overrides the F field of each --profile. 0 is a real value here (no limit),
    // hence -1 as the mark for "not given".
    if (frameRateLimit >= 0)
        for (kl::testing::FakeProfile& profile : config.profiles)
            profile.frameRateLimit = frameRateLimit;

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Must come before the camera is constructed: a new thread inherits the signal mask of its
    // creator. With the signals unblocked in the server thread, SIGINT could be delivered there
    // and end the process by its default action instead of waking sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Set before the config is handed to the camera. The callback runs on the server's thread and
    // captures nothing, so it depends on no local of main.
    if (verbose)
        config.onRequest = [](const kl::testing::SeenRequest& r) {
            std::string line = "request " + r.operation + " at " + r.path;
            if (!r.profileToken.empty())
                line += " for profile " + r.profileToken;
            if (!r.httpScheme.empty())
                line += " with HTTP " + r.httpScheme;
            for (const std::string& v : r.violations)
                line += "\n  violation: " + v;
            // The request and its violations are gathered first and go out in a single call, which
            // keeps them together on standard error.
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    kl::testing::FakeCamera camera(config);
    if (!camera.running()) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", config.host.c_str(), config.port);
        return 1;
    }
    std::printf("listening on %s\n", camera.address().c_str());
    // Standard output is fully buffered when it is a pipe or file. Without the flush the line
    // would stay in the buffer while sigwait blocks, and a script waiting for it would hang.
    std::fflush(stdout);
    int sig = 0;
    // Blocks until SIGINT or SIGTERM is pending. Returning from main afterwards, rather than
    // calling exit, runs the camera's destructor.
    sigwait(&stop, &sig);
    return 0;
}
