// A pseudo-terminal for the tests of what the programs do on a terminal: in raw mode,
// so that what reaches it is read back byte for byte, of the columns given (or of none
// that it tells), its master side not blocking.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

struct terminal {
    int master = -1, slave = -1;  // both -1 when no terminal could be had
    explicit terminal(unsigned short columns = 0) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        struct termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        if (slave >= 0 && columns > 0) {
            struct winsize w {};
            w.ws_row = 24;
            w.ws_col = columns;
            ioctl(slave, TIOCSWINSZ, &w);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    ~terminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // What is there to read now.
    std::string drain() const {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};
