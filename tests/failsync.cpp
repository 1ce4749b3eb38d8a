// Loaded into vusk by LD_PRELOAD in the tests: every fsync fails as on a failing disk,
// to show that -k1 asks for one and keeps the input when it fails.
#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}
