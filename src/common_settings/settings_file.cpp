#include "settings_file.h"

#include "common_settings/settings_keys.h"
#include "core/log.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kl {

namespace {

constexpr std::string_view sectionName = "kinolink";

std::string parentDirectory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Error readAll(int fd, const std::string& path, std::string& out)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return pathError("read", path, errno);
        if (n == 0)
            return {};
        out.append(buf, static_cast<size_t>(n));
    }
}

// -1 with errno set when a write fails.
int writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

Error syncDirectory(const std::string& dir)
{
    UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid())
        return pathError("open", dir, errno);
    if (::fsync(fd.get()) != 0)
        return pathError("fsync", dir, errno);
    return {};
}

std::tm localNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

} // namespace

std::optional<std::string> homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
            return std::string(found->pw_dir);
        return std::nullopt;
    }
}

SettingsPaths SettingsPaths::standard()
{
    SettingsPaths paths{"/etc/kinolink.ini", "/etc/kinolink.ini.new", std::nullopt};
    if (const auto home = homeDirectory())
        paths.user = *home + (home->ends_with('/') ? "" : "/") + ".config/kinolink.ini";
    return paths;
}

Error SettingsFile::load(AppSettings& record)
{
    record = AppSettings::defaults();
    failure_.reset();
    Error err = readInto(paths_.system);
    if (!err && paths_.user)
        err = readInto(*paths_.user);
    if (err) {
        log_root.warningf("using default configuration, err=%s", err);
        return err;
    }
    warnAboutUnused();
    ini::mapSection(store_, sectionName, settings_keys::loaded(record));
    log_root.debugf("using configuration: %+v", record);
    return {};
}

Error SettingsFile::readInto(const std::string& path)
{
    const auto failed = [&](Error err, std::optional<ini::SyntaxError> syntax = std::nullopt) {
        failure_ = LoadFailure{path, syntax, err};
        return err;
    };
    // Blocking open: a FIFO holds loading until a writer comes.
    UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return errno == ENOENT ? Error{} : failed(pathError("open", path, errno));
    std::string text;
    if (Error err = readAll(fd.get(), path, text))
        return failed(err);
    ini::Data data;
    std::optional<ini::SyntaxError> where;
    // The parse masks the password in the line it quotes; the path says which file.
    if (Error err = ini::parse(text, data, settings_keys::secretKeys(), &where))
        return failed(Error(path + ": " + err.message()), where);
    if (Error err = ini::merge(store_, data, path))
        return failed(err);
    return {};
}

// Names are masked like a quoted line: a key written "CameraPassword: x = y" holds the password in its name.
void SettingsFile::warnAboutUnused() const
{
    const auto shown = [](std::string_view name) { return ini::maskSecrets(name, settings_keys::secretKeys()); };
    for (const auto& [name, entry] : store_) {
        const ini::Section* section = std::get_if<ini::Section>(&entry);
        if (!section) {
            log_root.warningf("key %q is outside section %q, not used", shown(name), sectionName);
        } else if (name != sectionName) {
            log_root.warningf("section %q is not %q, its keys are not used", shown(name), sectionName);
        } else {
            for (const auto& [key, value] : *section)
                if (!settings_keys::isKey(key))
                    log_root.warningf("key %q in section %q is not a setting, not used", shown(key), sectionName);
        }
    }
}

Error SettingsFile::save(const AppSettings& record)
{
    ini::setKeys(store_, std::string(sectionName), settings_keys::saved(record));

    std::string text;
    Error err = ini::render(store_, localNow(), text);
    if (!err)
        err = writeTemporary(text);
    if (err) {
        log_root.errorf("dump to file failed, err=%s", err);
        return err;
    }

    // The rename replaces the old file in one step, so the system file is
    // always either the old or the new complete content.
    int e = fault(SaveStep::Rename);
    if (!e && ::rename(paths_.temporary.c_str(), paths_.system.c_str()) != 0)
        e = errno;
    if (e) {
        // The new settings did not take the old file's place: a failure.
        Error err("rename " + paths_.temporary + " " + paths_.system + ": " + errnoText(e));
        log_root.errorf("rename file failed, err=%s", err);
        return err;
    }
    const std::string dir = parentDirectory(paths_.system);
    e = fault(SaveStep::SyncDirectory);
    if (Error synced = e ? pathError("fsync", dir, e) : syncDirectory(dir))
        log_root.errorf("sync directory failed, err=%s", synced);
    return {};
}

Error SettingsFile::writeTemporary(const std::string& text)
{
    const std::string& path = paths_.temporary;
    const auto run = [this](SaveStep step, auto&& call) {
        if (const int e = fault(step))
            return e;
        return call() < 0 ? errno : 0;
    };

    int raw = -1;
    int e = run(SaveStep::Open, [&] {
        return raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    });
    UniqueFD fd(raw);
    if (e)
        return pathError("open", path, e);
    // The creation mode is filtered by the umask and ignored for an existing file.
    if ((e = run(SaveStep::Chmod, [&] { return ::fchmod(fd.get(), 0640); })))
        log_root.errorf("chmod failed, err=%s", pathError("chmod", path, e));
    if ((e = run(SaveStep::Write, [&] { return writeAll(fd.get(), text); })))
        return pathError("write", path, e);
    if ((e = run(SaveStep::Sync, [&] { return ::fsync(fd.get()); })))
        return pathError("fsync", path, e);
    if ((e = run(SaveStep::Close, [&] { return ::close(fd.release()); })))
        return pathError("close", path, e);
    return {};
}

bool SettingsFile::isWriteable() const
{
    return ::access(parentDirectory(paths_.system).c_str(), W_OK) == 0 && ::access(paths_.system.c_str(), W_OK) == 0;
}

} // namespace kl
