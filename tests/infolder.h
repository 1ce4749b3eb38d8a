// A test in a temporary folder of its own, removed after it, and its files by name.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "runner.h"

class infolder : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = maketempdir(); }
    void TearDown() override {
        if (!dir.empty()) removetree(dir);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const { writefile(at(name), bytes); }
};
