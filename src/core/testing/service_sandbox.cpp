#include "service_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kl::testing {

namespace {

const char* const overlaid[] = {"/etc", "/usr/bin", "/usr/sbin", "/usr/libexec"};

std::string overlayName(const std::string& mountPoint)
{
    std::string name = mountPoint.substr(1);
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

} // namespace

bool ServiceSandbox::available(std::string& why)
{
    if (geteuid() != 0) {
        why = "needs root for mount namespaces";
        return false;
    }
    if (std::system("unshare --mount --propagation private /bin/true 2>/dev/null") != 0) {
        why = "unshare --mount is not permitted here";
        return false;
    }
    return true;
}

ServiceSandbox::ServiceSandbox()
{
    char tmpl[] = "/tmp/kl-sandbox-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The launcher runs as another user and writes its records here.
    chmod(dir_.c_str(), 01777);
    for (const char* mountPoint : overlaid) {
        const std::string base = dir_ + "/overlay/" + overlayName(mountPoint);
        std::system(("mkdir -p " + base + "/upper " + base + "/work").c_str());
    }
    mkdir((dir_ + "/home").c_str(), 0755);

    const std::string recordArgs = "for a in \"$@\"; do printf '[%s]' \"$a\"; done";
    setProgram("/usr/sbin/rmmod", "{ printf 'rmmod '; " + recordArgs + "; echo; } >>" + dir_ + "/kmod.log\nexit 0");
    setProgram("/usr/sbin/modprobe",
               "{ printf 'modprobe '; " + recordArgs + "; echo; } >>" + dir_ + "/kmod.log\nexit 0");
    // Only absolute paths: the launcher's environment is LANG=C alone.
    setProgram(std::string(streamProgramPath),
               "IFS= read -r input\n"
               "{ " + recordArgs + "; echo; /usr/bin/tr '\\0' '\\n' </proc/$$/environ; echo --; "
               "echo \"input [$input]\"; echo \"fd 3 [$(/usr/bin/readlink /proc/$$/fd/3)]\"; "
               "echo frame >&3 && echo 'fd 3 written'; } >>" + dir_ + "/launcher.log\n"
               "/usr/bin/grep -E '^(Uid|Gid|Groups|Cap(Inh|Prm|Eff|Amb)|NoNewPrivs):' /proc/$$/status >>" + dir_ + "/launcher.status\n"
               "echo $$ >>" + dir_ + "/launcher.pids\n"
               "exec /usr/bin/sleep infinity");
}

ServiceSandbox::~ServiceSandbox()
{
    std::system(("rm -rf " + dir_).c_str());
}

std::string ServiceSandbox::overlayUpper(const std::string& mountPoint)
{
    return dir_ + "/overlay/" + overlayName(mountPoint) + "/upper";
}

void ServiceSandbox::setProgram(const std::string& path, const std::string& script)
{
    std::string real = path;
    if (real.starts_with("/sbin/") || real.starts_with("/bin/"))
        real = "/usr" + real;
    // The overlaid directory it lies in, directly or below.
    std::string mountPoint;
    for (const char* m : overlaid)
        if (real.starts_with(std::string(m) + "/") && std::string(m).size() > mountPoint.size())
            mountPoint = m;
    const std::string file = overlayUpper(mountPoint) + real.substr(mountPoint.size());
    std::filesystem::create_directories(file.substr(0, file.rfind('/')));
    writeFile(file, "#!/bin/sh\n" + script + "\n", 0755);
}

std::unique_ptr<CapturedProcess> ServiceSandbox::start(const std::string& binary, const std::vector<std::string>& args)
{
    std::string script = "set -e\n";
    for (const char* mountPoint : overlaid) {
        const std::string base = dir_ + "/overlay/" + overlayName(mountPoint);
        script += std::string("mount -t overlay overlay -o lowerdir=") + mountPoint + ",upperdir=" + base
            + "/upper,workdir=" + base + "/work " + mountPoint + "\n";
    }
    if (settings_) {
        writeFile(dir_ + "/kinolink.ini", *settings_, 0640);
        script += "cp " + dir_ + "/kinolink.ini /etc/kinolink.ini\n";
    } else {
        script += "rm -f /etc/kinolink.ini\n";
    }
    script += "mount -t tmpfs -o mode=755 tmpfs /dev\n"
              "mknod -m 666 /dev/null c 1 3\n";
    if (deviceNode_)
        script += "mknod -m 666 /dev/video10 c 1 3\n";
    script += setup_;
    script += "exec \"$0\" \"$@\"\n";

    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                  binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The service ends with _exit while the streaming manager's and the
    // supervisor's tasks still exist, by design; ThreadSanitizer would call
    // them leaked threads. Races are still reported and fail the run.
    // The fake device's V4L2 answers come from a preloaded library; ASan
    // would refuse to start with a library ahead of its runtime.
    return std::make_unique<CapturedProcess>(
        argv, std::vector<std::string>{"HOME=" + dir_ + "/home", "PATH=/usr/sbin:/usr/bin", "LANG=C.UTF-8",
                                       "TSAN_OPTIONS=report_thread_leaks=0", "LD_PRELOAD=" KL_FAKE_V4L2,
                                       "ASAN_OPTIONS=verify_asan_link_order=0"});
}

std::string ServiceSandbox::inside(const CapturedProcess& process, const std::string& path) const
{
    return "/proc/" + std::to_string(process.pid()) + "/root" + path;
}

std::vector<std::string> ServiceSandbox::fileLines(const std::string& name) const
{
    std::ifstream in(dir_ + "/" + name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace kl::testing
