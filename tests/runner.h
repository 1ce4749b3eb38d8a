// Runs a program in a folder and captures what it prints; temporary folders for tests.
#pragma once
#include <cstdint>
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
