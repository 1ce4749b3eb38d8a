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

// What a compressing program makes of a text in a clean temporary folder of its own
// (removed after it), run with the switches and then the file's name: its status, the
// bytes of name.vusk, and what it printed.
struct packedfile {
    int status;
    std::string bytes, out, err;
};
packedfile packfile(const std::string& program, const std::string& name, const std::string& text,
                    const std::vector<std::string>& switches = {});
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
// "vusk: ARG: TEXT", the text without the blanks at its ends.
inline std::string failed(const std::string& arg, const std::string& text) {
    const size_t from = text.find_first_not_of(' '), to = text.find_last_not_of(' ');
    return "vusk: " + arg + ": " + (from == std::string::npos ? "" : text.substr(from, to - from + 1)) + "\n";
}
// What vusk prints for the file name where lorv printed err (its failures and
// diagnostics) for one file: each text in vusk's form.
inline std::string fromlorv(const std::string& err, const std::string& name) {
    const std::string head = "\n lorv3 fails, file ";
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        const bool failure = err.compare(at, head.size(), head) == 0;
        const size_t textat = failure ? err.find('\n', at + head.size()) + 1 : at + 1;
        const size_t end = err.find('\n', textat);
        if (err[at] != '\n' || textat == 0 || end == std::string::npos) return out + "(not lorv's texts) " + err.substr(at);
        out += failed(name, err.substr(textat, end - textat));
        at = end + 1;
    }
    return out;
}
// A refused command line: the message and the hint to the help text.
inline std::string refused(const std::string& message) {
    return "vusk: " + message + "\nTry 'vusk --help' for more information.\n";
}
}  // namespace vusktext
