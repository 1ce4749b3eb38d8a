/*
 * Runs child programs with their output captured in scratch files, and turns folder trees into
 * text that tests can compare. packfile wraps runprogram around one input file in its own
 * temporary folder. A snapshot taken before and another after some action go to changes, which
 * lists the differences. The words traced returns are meant as runprogram's prefix.
 */
#include "runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Output goes to files, not pipes, so the child cannot block on a full pipe while the parent
// waits. With a prefix, its first word is what gets executed and program becomes one of its
// arguments.
runresult runprogram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& prefix) {
    const std::string outpath = maketempdir();
    const std::string o = outpath + "/out", e = outpath + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        // The folder changes before the exec, so a relative program path containing a slash
        // resolves against cwd. Setup failures give status 126 and a failed exec 127; _exit keeps
        // the child from flushing stdio buffers copied from the parent.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (!freopen(o.c_str(), "wb", stdout) || !freopen(e.c_str(), "wb", stderr)) _exit(126);
        std::vector<char*> argv;
        for (const auto& p : prefix) argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    runresult r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = readfile(o);
    r.err = readfile(e);
    removetree(outpath);
    return r;
}

std::string maketempdir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvtest.XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    // mkdtemp creates the folder with mode 0700; this opens it to other users, whatever the umask.
    chmod(pattern.c_str(), 0777);
    return pattern;
}

packedfile packfile(const std::string& program, const std::string& name, const std::string& text,
                    const std::vector<std::string>& switches) {
    const std::string d = maketempdir();
    writefile(d + "/" + name, text);
    std::vector<std::string> args = switches;
    args.push_back(name);
    const runresult r = runprogram(program, args, d);
    // Must be read before the folder is removed. If no .vusk file was made, bytes is empty.
    packedfile p{r.status, readfile(d + "/" + name + ".vusk"), r.out, r.err};
    removetree(d);
    return p;
}

void removetree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void writefile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writefile(const std::string& path, const std::string& bytes) {
    writefile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string readfile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string, just like an empty file.
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link still exists.
    return lstat(path.c_str(), &st) == 0;
}

tree snapshot(const std::string& dir) {
    tree t;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // The mode is printed in decimal: 0644 becomes "420 ".
        std::string v = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISREG(st.st_mode))
            v += "file mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                 readfile(path);
        else if (S_ISLNK(st.st_mode)) v += "link " + fs::read_symlink(it->path(), ec).string();
        else if (S_ISDIR(st.st_mode)) v += "folder";
        else if (S_ISFIFO(st.st_mode)) v += "fifo";
        else v += "other";
        // dir must have no trailing slash: with "/tmp/a", "/tmp/a/b/c" is cut after 7 characters
        // to "b/c".
        t[path.substr(dir.size() + 1)] = v;
    }
    return t;
}

std::set<std::string> changes(const tree& before, const tree& after) {
    std::set<std::string> c;
    for (const auto& [path, v] : before) {
        const auto it = after.find(path);
        if (it == after.end()) c.insert("-" + path);
        else if (it->second != v) c.insert("~" + path);
    }
    for (const auto& [path, v] : after)
        if (!before.count(path)) c.insert("+" + path);
    return c;
}

std::vector<std::string> traced(const std::string& file, const std::string& trace, const std::string& inject) {
    // Probed once per process, on the first call.
    static const bool works = runprogram("strace", {"-qq", "-o", "/dev/null", "true"}, "/").status == 0;
    if (!works) return {};
    std::vector<std::string> p = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", file,
                                  "-e", "trace=" + trace};
    if (!inject.empty()) p.insert(p.end(), {"-e", "inject=" + inject});
    return p;
}
