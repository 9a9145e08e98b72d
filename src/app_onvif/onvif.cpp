#include "onvif.h"

#include "check.h"
#include "http.h"
#include "profile.h"
#include "soap.h"
#include "uri.h"

#include "core/format.h"

#include <memory>
#include <system_error>
#include <thread>

namespace kl {

const ModuleLogger log_onvif("onvif");

const Error& errCameraUnreachable()
{
    static const Error err("camera unreachable");
    return err;
}

const Error& errCameraNotOnvif()
{
    static const Error err("not an ONVIF answer");
    return err;
}

const Error& errCameraLogin()
{
    static const Error err("camera refused the login");
    return err;
}

const Error& errCameraFault()
{
    static const Error err("camera answered with a fault");
    return err;
}

const Error& errCameraAddress()
{
    static const Error err("unusable camera address");
    return err;
}

namespace onvif {

namespace {

using std::chrono::system_clock;

// The camera record of one check; nothing of it outlives the check.
class Camera {
public:
    Camera(std::string ip, std::string user, std::string pass, const CheckOptions& options)
        : ip_(std::move(ip)), user_(std::move(user)), pass_(std::move(pass)),
          deviceUrl_("http://" + ip_ + "/onvif/device_service"),
          http_(options.timings.requestLimit, options.reuseConnections, options.cancel)
    {
        http_.setLogin(user_, pass_);
    }

    Error initialize()
    {
        const system_clock::time_point reading = system_clock::now();
        SoapAnswer answer;
        SystemDateAndTime time;
        // A camera that does not tell its time leaves the offset at zero.
        if (!call(deviceUrl_, getSystemDateAndTimeRequest(), false, answer) &&
            !decodeSystemDateAndTime(answer.element, time))
            clockOffset_ = cameraClockOffset(time, reading);

        if (Error err = call(deviceUrl_, getCapabilitiesRequest(), true, answer))
            return err;
        Capabilities caps;
        if (Error err = decodeCapabilities(answer.element, caps))
            return err;
        if (!caps.hasDevice)
            return Error("capabilities without a Device section");
        if (!caps.hasMedia)
            return Error("capabilities without a Media section");
        return mediaServiceUrl(caps.mediaXAddr, ip_, mediaUrl_);
    }

    Error getDeviceInformation(DeviceInfo& out)
    {
        SoapAnswer answer;
        if (Error err = call(deviceUrl_, getDeviceInformationRequest(), true, answer))
            return err;
        return decodeDeviceInformation(answer.element, out);
    }

    Error getProfiles(std::vector<Profile>& out)
    {
        SoapAnswer answer;
        if (Error err = call(mediaUrl_, getProfilesRequest(), true, answer))
            return err;
        return decodeProfiles(answer.element, out);
    }

    Error getStreamUri(const std::string& token, std::string& out)
    {
        SoapAnswer answer;
        if (Error err = call(mediaUrl_, getStreamUriRequest(token), true, answer))
            return err;
        return decodeStreamUri(answer.element, out);
    }

private:
    static std::chrono::nanoseconds cameraClockOffset(const SystemDateAndTime& time, system_clock::time_point reading)
    {
        int64_t utc = 0;
        if (time.utc)
            return clockOffset(civilSeconds(*time.utc), reading);
        if (time.local && posixLocalToUtc(time.tz, civilSeconds(*time.local), utc))
            return clockOffset(utc, reading);
        // The local clock stands for the camera's.
        return system_clock::now() - reading;
    }

    Error call(const std::string& url, const std::string& request, bool authenticated, SoapAnswer& out)
    {
        std::string header;
        if (authenticated && !user_.empty()) {
            Nonce nonce;
            if (Error err = randomNonce(nonce))
                return err;
            header = securityHeader(user_, pass_, nonce, formatCreated(system_clock::now(), clockOffset_));
        }
        HttpAnswer answer;
        if (Error err = http_.post(url, envelope(header, request), answer))
            return err;
        if (answer.status == 401 && answer.login != HttpLogin::None)
            return Error("camera at " + maskPassword(url) + " refused the user name or password (HTTP " +
                             (answer.login == HttpLogin::Digest ? "Digest" : "Basic") + ")",
                         errCameraLogin());
        if (answer.status != 200 && answer.status != 400 && answer.status != 500) {
            // HTTP's own refusal of the credentials without a challenge, as some cameras answer.
            const bool login = answer.status == 401 || answer.status == 403;
            return Error("camera is not available at " + maskPassword(url) + " or it does not support ONVIF services",
                         login ? errCameraLogin() : errCameraNotOnvif());
        }
        if (Error err = decodeEnvelope(answer.body, out)) {
            // A fault is the camera's ONVIF answer; anything else that fails is no ONVIF answer.
            if (err.is(errCameraFault()) || err.is(errCameraLogin()))
                return err;
            return Error(err.message(), errCameraNotOnvif());
        }
        return {};
    }

    std::string ip_, user_, pass_;
    std::chrono::nanoseconds clockOffset_{0};
    std::string deviceUrl_, mediaUrl_;
    HttpClient http_;
};

// The task's start values and its loop.
struct Task {
    Context ctx;
    OnvifCamera camera;
    OnvifChangeCallback changeCb;
    OnvifTimings timings;
    TaskProbe probe;

    void run() const
    {
        Error last;
        for (;;) {
            if (last) {
                if (probe.pauseBegins)
                    probe.pauseBegins();
                std::this_thread::sleep_for(timings.failurePause); // plain: shutdown waits for it
                last = {};
            }
            last = checkOnce(camera, changeCb, {timings, false, {}});
            std::chrono::milliseconds timer = timings.successTimer;
            if (last) {
                log_onvif.errorf("onvifCheck err=%+v", last);
                timer = timings.failureTimer;
            } else {
                log_onvif.debugf("onvifCheck ok");
            }
            if (!sleepFor(ctx, timer))
                return;
        }
    }
};

std::string describe(const Profile& p)
{
    const std::string encoding = p.encoding.empty() ? "encoding not given" : p.encoding;
    if (!p.hasResolution())
        return encoding + ", resolution not given";
    return encoding + " " + VideoSize{p.width, p.height}.text();
}

} // namespace

Error checkOnce(const OnvifCamera& camera, const OnvifChangeCallback& changeCb, const CheckOptions& options)
{
    Camera cam(camera.ip, camera.user, camera.password, options);
    if (Error err = cam.initialize())
        return errorf("initialize failed, err=%w", err);

    DeviceInfo info;
    if (Error err = cam.getDeviceInformation(info))
        return errorf("gdi failed, err=%w", err);
    log_onvif.infof("device info=%+v", info);

    std::vector<Profile> profiles;
    if (Error err = cam.getProfiles(profiles))
        return errorf("get profile failed, err=%w", err);
    log_onvif.debugf("onvif profiles:");
    for (size_t i = 0; i < profiles.size(); ++i)
        log_onvif.debugf("\t#%v: `%s` `%s`", i, profiles[i].name, profiles[i].token);
    if (profiles.empty())
        return Error("camera reports no media profile");

    const Profile& chosen = profiles[chooseProfile(profiles, camera)];
    if (!camera.profileToken.empty() && chosen.token != camera.profileToken)
        log_onvif.warningf("CameraProfile `%s` is not a profile of the camera, using the one that fits VideoSize %s",
                           camera.profileToken, camera.videoSize.text());
    log_onvif.debugf("using profile `%s` `%s`: %s", chosen.name, chosen.token, describe(chosen));

    std::string received;
    if (Error err = cam.getStreamUri(chosen.token, received))
        return errorf("get stream uri failed, err=%w", err);
    log_onvif.debugf("stream uri %s", maskPassword(received));

    ParsedUri uri;
    if (Error err = parseUri(received, uri))
        return errorf("uri parse failed, err=%w", err);
    // Checked before the credentials go into it.
    if (const std::string scheme = schemeOf(uri); !isStreamScheme(scheme))
        return Error(sprintf("stream uri refused: its scheme %q is not rtsp or rtsps", scheme));
    if (changeCb)
        changeCb({withCredentials(uri, camera.user, camera.password), chosen.frameRateLimit});
    return {};
}

Error startTask(const Context& ctx, TaskGroup& wg, const OnvifCamera& camera, OnvifChangeCallback changeCb,
                const OnvifTimings& timings, TaskProbe probe)
{
    auto task = std::make_unique<Task>(Task{ctx, camera, std::move(changeCb), timings, std::move(probe)});
    wg.add();
    try {
        std::thread([&wg, task = std::move(task)]() mutable {
            task->run();
            task.reset(); // nothing of the task is left once the group is told
            wg.done();
        }).detach();
    } catch (const std::system_error& e) {
        wg.done();
        return Error(std::string("cannot start the onvif task: ") + e.what());
    }
    return {};
}

} // namespace onvif

Error initializeOnvif(const Context& ctx, TaskGroup& wg, const OnvifCamera& camera, OnvifChangeCallback changeCb,
                      const OnvifTimings& timings)
{
    return onvif::startTask(ctx, wg, camera, std::move(changeCb), timings, {});
}

Error onvifTryCamera(const Context& ctx, const OnvifCamera& camera, OnvifStream& out, const OnvifTimings& timings)
{
    out = {};
    // curl would take "/onvif" for the host of an empty address.
    if (camera.ip.find_first_not_of(" \t") == std::string::npos)
        return Error("camera address is empty", errCameraAddress());
    const Error err = onvif::checkOnce(camera, [&out](const OnvifStream& s) { out = s; }, {timings, false, ctx});
    // A request that ended because the context did is the context's error.
    return err && ctx.done() ? ctx.err() : err;
}

Error onvifCheckOnce(const Context&, const OnvifCamera& camera, const OnvifChangeCallback& changeCb,
                     const OnvifTimings& timings)
{
    return onvif::checkOnce(camera, changeCb, {timings, false, {}});
}

} // namespace kl
