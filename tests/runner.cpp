#include "runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

runresult runprogram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& prefix) {
    const std::string outpath = maketempdir();
    const std::string o = outpath + "/out", e = outpath + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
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
    chmod(pattern.c_str(), 0777);
    return pattern;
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
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
