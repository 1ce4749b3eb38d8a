// Named inputs, opened so that nothing but a regular file is read without -f.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "cli.h"

namespace cli {

// Anything but a regular file (after links) is refused without -f before it is opened,
// and checked again once open, so that a FIFO put in its place meanwhile is not waited
// for.
FILE* openinput(const char* arg, const inputrules& rules, struct stat* st, const char** text) {
    struct stat named;
    const std::string name = arg;
    const size_t n = name.size();
    *text = nullptr;
    if (stat(arg, &named) != 0) *text = cannotopenread;
    else if (rules.vuskname != nullptr && n >= 5 && name.compare(n - 5, 5, ending) == 0) *text = rules.vuskname;
    else if (S_ISDIR(named.st_mode)) *text = rules.folder;  // a folder opens, but cannot be read
    else if (!S_ISREG(named.st_mode) && !rules.force) *text = rules.notregular;
    if (*text != nullptr) return nullptr;
    const int fd = open(arg, O_RDONLY | O_NOCTTY | O_CLOEXEC | (rules.force ? 0 : O_NONBLOCK));
    if (fd < 0) {
        *text = cannotopenread;
        return nullptr;
    }
    if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) *text = rules.folder;
    else if (!S_ISREG(st->st_mode) && !rules.force) *text = rules.notregular;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) *text = cannotread;
    FILE* const in = *text == nullptr ? fdopen(fd, "rb") : nullptr;
    if (in == nullptr) {
        close(fd);
        if (*text == nullptr) *text = cannotopenread;
    }
    return in;
}

void widenpipe(int fd) {
#ifdef F_SETPIPE_SZ
    const int want = 1 << 20;
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && now < want) (void)fcntl(fd, F_SETPIPE_SZ, want);
#else
    (void)fd;
#endif
}

}  // namespace cli
