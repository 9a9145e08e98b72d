/* Preloaded into the service in the test sandbox: the sandbox's /dev/video10
 * is a node with the null device's numbers, and here it answers the V4L2
 * requests that the service makes of a v4l2loopback device, as the module
 * does. Every other descriptor and request goes to the real ioctl.
 * With KL_FAKE_V4L2_KEEP_FORMAT naming a file, the device has the module's
 * keep_format control, whose value ("0" or "1") that file holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int isFakeDevice(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

#define KEEP_FORMAT_ID 0x0098f900

static int keepFormatValue(const char* file)
{
    FILE* f = fopen(file, "re");
    int value = 0;
    if (f) {
        if (fscanf(f, "%d", &value) != 1)
            value = 0;
        fclose(f);
    }
    return value;
}

static void setKeepFormatValue(const char* file, int value)
{
    FILE* f = fopen(file, "we");
    if (f) {
        fprintf(f, "%d\n", value);
        fclose(f);
    }
}

static int controlRequest(unsigned long request, void* arg, const char* file)
{
    switch (request) {
    case VIDIOC_QUERY_EXT_CTRL: {
        struct v4l2_query_ext_ctrl* query = arg;
        const unsigned after = query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        if (!(query->id & V4L2_CTRL_FLAG_NEXT_CTRL) || after >= KEEP_FORMAT_ID)
            break;
        memset(query, 0, sizeof *query);
        query->id = KEEP_FORMAT_ID;
        query->type = V4L2_CTRL_TYPE_BOOLEAN;
        strcpy(query->name, "keep_format");
        query->maximum = 1;
        query->step = 1;
        return 0;
    }
    case VIDIOC_G_CTRL: {
        struct v4l2_control* control = arg;
        if (control->id != KEEP_FORMAT_ID)
            break;
        control->value = keepFormatValue(file);
        return 0;
    }
    case VIDIOC_S_CTRL: {
        struct v4l2_control* control = arg;
        if (control->id != KEEP_FORMAT_ID || control->value < 0 || control->value > 1)
            break;
        setKeepFormatValue(file, control->value);
        return 0;
    }
    default:
        break;
    }
    errno = EINVAL;
    return -1;
}

static int fakeRequest(unsigned long request, void* arg)
{
    const char* keepFormat = getenv("KL_FAKE_V4L2_KEEP_FORMAT");
    if (keepFormat && (request == VIDIOC_QUERY_EXT_CTRL || request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL))
        return controlRequest(request, arg, keepFormat);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        struct v4l2_capability* cap = arg;
        memset(cap, 0, sizeof *cap);
        strcpy((char*)cap->driver, "v4l2 loopback");
        strcpy((char*)cap->card, "rtsp camera");
        cap->capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
        return 0;
    }
    case VIDIOC_S_FMT: {
        struct v4l2_format* fmt = arg;
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
            break;
        fmt->fmt.pix.bytesperline = fmt->fmt.pix.width;
        fmt->fmt.pix.sizeimage = fmt->fmt.pix.width * fmt->fmt.pix.height * 3 / 2;
        return 0;
    }
    case VIDIOC_S_PARM:
        return 0;
    default:
        break; /* no controls (a module without keep_format), nothing else */
    }
    errno = EINVAL;
    return -1;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (_IOC_TYPE(request) == 'V' && isFakeDevice(fd))
        return fakeRequest(request, arg);
    static int (*real)(int, unsigned long, void*);
    if (!real)
        *(void**)&real = dlsym(RTLD_NEXT, "ioctl"); /* POSIX's way to a function pointer from dlsym */
    return real(fd, request, arg);
}
