#include "outfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace fileio {

namespace {

// The temporary file being written, for the signal handler; empty when there is none.
char pendingtemp[PATH_MAX + 1];
volatile sig_atomic_t pending = 0;

void setpending(const std::string& temp) {
    pending = 0;
    if (temp.size() > PATH_MAX) return;
    std::memcpy(pendingtemp, temp.c_str(), temp.size() + 1);
    pending = 1;
}

// Blocks SIGINT, SIGTERM and SIGHUP; the mask before goes to old.
void holdtermination(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

extern "C" void ontermination(int sig) {
    if (pending) unlink(pendingtemp);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string folderof(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is on the disk once the folder that holds the name is synced.
void syncfolder(const std::string& path) {
    const int fd = ::open(folderof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The final target of a link, or the name itself.
std::string resolved(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    char* real = realpath(name.c_str(), nullptr);
    if (real == nullptr) return name;
    std::string r = real;
    std::free(real);
    return r;
}

// A temporary name beside dest: at most 200 bytes of its last part, so that the added
// letters keep it within the length a name may have.
std::string tempname(const std::string& dest) {
    const size_t slash = dest.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return dest.substr(0, base) + dest.substr(base, 200) + ".XXXXXX";
}

// Permission bits of a file being written: the owner's bits of the final mode alone.
mode_t writingmode(const struct stat& input) { return input.st_mode & 0600; }

}  // namespace

bool check(const std::string& name, const struct stat& input, bool alltemp, output* o) {
    *o = output{};
    o->name = name;
    o->dest = name;
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        // Nothing there (a link to nothing counts as nothing: it is not followed).
        if (errno != ENOENT) return false;
        o->kind = outkind::fresh;
        o->viatemp = alltemp;
        return true;
    }
    if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) return false;
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) {
        o->kind = outkind::inplace;
        return true;
    }
    // A file that an open for writing would refuse is refused as that open would.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    o->kind = outkind::replace;
    o->dest = resolved(name);
    o->viatemp = true;
    return true;
}

FILE* open(output* o, const struct stat& input) {
    if (o->kind == outkind::inplace) {
        o->file = fopen(o->name.c_str(), "wb");
        return o->file;
    }
    int fd;
    if (o->viatemp) {
        o->temp = tempname(o->dest);
        // Termination signals wait while the file is made and registered: one that came
        // between the two would leave the file behind.
        sigset_t held;
        holdtermination(&held);
        fd = mkostemp(o->temp.data(), O_CLOEXEC);
        if (fd >= 0) setpending(o->temp);
        pthread_sigmask(SIG_SETMASK, &held, nullptr);
        if (fd < 0) {
            o->temp.clear();
            return nullptr;
        }
        if (fchmod(fd, writingmode(input)) != 0) {
            close(fd);
            unlink(o->temp.c_str());
            o->temp.clear();
            pending = 0;
            return nullptr;
        }
    } else {
        // Made exclusively: a name that appeared since the check, or a link to nothing,
        // is not followed.
        fd = ::open(o->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, writingmode(input));
        if (fd < 0) return nullptr;
    }
    o->fd = fd;
    o->file = fdopen(fd, "wb");
    if (o->file == nullptr) {
        close(fd);
        unlink(o->viatemp ? o->temp.c_str() : o->name.c_str());
        o->temp.clear();
        pending = 0;
    }
    return o->file;
}

bool finish(output* o, const struct stat& input, bool ok, bool sync) {
    FILE* const f = o->file;
    o->file = nullptr;
    if (o->kind == outkind::inplace) {
        const bool synced = !ok || !sync || syncfile(f);
        return (fclose(f) == 0 && synced) || !ok;
    }
    bool done = ok;
    if (ok) {
        // A file that replaces another is on the disk before the other goes.
        if (sync || o->kind == outkind::replace) done = syncfile(f);
        else done = fflush(f) == 0;
        if (done) carryattributes(o->fd, input, true);
    } else if (!o->viatemp) {
        carryattributes(o->fd, input, false);
    }
    done = fclose(f) == 0 && done;
    o->fd = -1;
    if (o->viatemp) {
        if (ok && done) {
            done = rename(o->temp.c_str(), o->dest.c_str()) == 0;
            if (done && (sync || o->kind == outkind::replace)) syncfolder(o->dest);
        }
        if (!ok || !done) unlink(o->temp.c_str());
        pending = 0;
        o->temp.clear();
    }
    return done || !ok;
}

void removetemponsignal() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = ontermination;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void carryattributes(int fd, const struct stat& input, bool times) {
    // The owner and group where the process may give them, else the group alone.
    bool both = fchown(fd, input.st_uid, input.st_gid) == 0;
    if (!both) {
        struct stat now;
        both = fstat(fd, &now) == 0 && now.st_uid == input.st_uid && now.st_gid == input.st_gid;
        if (!both && fchown(fd, uid_t(-1), input.st_gid) == 0)
            both = fstat(fd, &now) == 0 && now.st_uid == input.st_uid;
    }
    // Set after the owner: a change of owner clears setuid and setgid.
    const mode_t bits = input.st_mode & (both ? 07777 : 01777);
    fchmod(fd, bits);
    if (times) {
        const struct timespec t[2] = {input.st_atim, input.st_mtim};
        futimens(fd, t);
    }
}

bool sourceof(int fd, struct stat* st) {
    if (fstat(fd, st) != 0) return false;
    if (S_ISREG(st->st_mode)) return true;
    const mode_t mask = umask(0);
    umask(mask);
    st->st_mode = (st->st_mode & ~mode_t(07777)) | (0666 & ~mask);
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_atim.tv_nsec = UTIME_NOW;
    st->st_mtim.tv_nsec = UTIME_NOW;
    return true;
}

void holdclosedstreams() {
    // In order from 0, so that each open lands on the number looked at.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (null >= 0 && null != fd) close(null);
        }
}

bool syncfile(FILE* f) { return fflush(f) == 0 && (fsync(fileno(f)) == 0 || errno == EINVAL); }

}  // namespace fileio
