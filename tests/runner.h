// Runs a program in a folder and captures what it prints; temporary folders for tests.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct runresult {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

runresult runprogram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& prefix = {});

std::string maketempdir();
void removetree(const std::string& path);
void writefile(const std::string& path, const std::vector<uint8_t>& bytes);
void writefile(const std::string& path, const std::string& bytes);
std::string readfile(const std::string& path);
bool exists(const std::string& path);

// Everything under a folder, by path relative to it, without following links: each
// entry's kind and permission bits, and a file's modification time and bytes or a
// link's target.
using tree = std::map<std::string, std::string>;
tree snapshot(const std::string& dir);

// What changed between two snapshots: "+path" added, "-path" gone, "~path" altered.
std::set<std::string> changes(const tree& before, const tree& after);

// A prefix that runs a program under strace, the calls in trace (e.g. "fsync,unlink")
// written to file, and with inject (e.g. "fsync:error=EIO") those calls made to fail.
// Empty when strace cannot trace here. Leak checking is off: it cannot run traced.
std::vector<std::string> traced(const std::string& file, const std::string& trace, const std::string& inject = "");

// The programs' report lines: lorv's for a restored file and for a failure, vusk's for a
// failure.
namespace lorvtext {
inline std::string restored(const std::string& arg, const std::string& out) {
    return "\n file " + arg + " restored as  " + out + "\n";
}
inline std::string failed(const std::string& arg, const std::string& text) {
    return "\n lorv3 fails, file " + arg + "\n" + text + "\n";
}
}  // namespace lorvtext
namespace vusktext {
inline std::string failed(const std::string& arg, const std::string& text) {
    return "\n vusk3 fails, file " + arg + "\n" + text + "\n";
}
}  // namespace vusktext
