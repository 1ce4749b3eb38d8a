// Output files for the programs: an existing file is replaced only by a complete one,
// and every file made gets the input's permission bits, owner, group and modification
// time where the process may set them.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace fileio {

// What the output name holds, and so how it is written.
enum class outkind {
    fresh,    // nothing: a new file (lorv writes it under the name itself)
    replace,  // a regular file, or a link to one: a temporary file renamed over it
    inplace,  // a device, FIFO or socket: written as it stands, nothing carried over
};

struct output {
    std::string name;  // the output name as given
    std::string dest;  // the name the finished file takes: name, or a link's final target
    std::string temp;  // the temporary file, while it exists
    outkind kind = outkind::fresh;
    bool viatemp = false;  // written to temp, renamed over dest on success
    int fd = -1;
    FILE* file = nullptr;
};

// Looks at the output name without changing anything and fills o. False when the name
// is the input itself under any name, a folder, a regular file the process may not open
// for writing, or a name that cannot be looked at. A fresh name is written under a
// temporary name too when alltemp is set, so that a failure leaves nothing.
bool check(const std::string& name, const struct stat& input, bool alltemp, output* o);

// Creates or opens the output for writing; null on failure (nothing is left then). A
// file made here can be opened by nobody but the owner until finish gives it its bits.
FILE* open(output* o, const struct stat& input);

// Ends the output. ok: given the input's bits, owner, group and times, and renamed
// over its name; synced, and the folder after the rename, when sync is set or a file is
// replaced (a new file replaces nothing that a crash could lose). Not ok: a temporary file is removed and the name keeps what it had; a fresh
// file left under the name gets the final bits but not the time, so that it never looks
// complete. Returns false when ok was set and a step failed (then nothing was replaced).
bool finish(output* o, const struct stat& input, bool ok, bool sync);

// Gives an open file the input's owner and group where the process may, then its
// permission bits (setuid and setgid only where both carried over), and with times set
// its access and modification times.
void carryattributes(int fd, const struct stat& input, bool times);

// The attributes that an output made from the open file fd takes: its own for a regular
// file; for a pipe or device, those of a file created anew (0666 less the umask, the
// process's owner and group, the time of the write). False when fd cannot be looked at.
bool sourceof(int fd, struct stat* st);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file being written before the
// process ends as the signal asks; a signal that was ignored at start stays ignored.
void removetemponsignal();

// A standard stream that is closed gets /dev/null opened the wrong way round, so that no
// file opened later takes its number (a report would go into it) and writing or reading
// it fails. Called first thing in main.
void holdclosedstreams();

// Puts the written bytes on the disk; a pipe or device that cannot be synced has
// nothing to keep there.
bool syncfile(FILE* f);

}  // namespace fileio
