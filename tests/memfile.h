// In-memory files for driving the expander's stages in tests.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

struct memfile {
    std::vector<uint8_t> data;
    FILE* f = nullptr;
    explicit memfile(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        // fmemopen cannot open an empty buffer; an empty file is a temporary one.
        f = data.empty() ? tmpfile() : fmemopen(data.data(), data.size(), "rb");
    }
    ~memfile() { if (f) fclose(f); }
};

struct memsink {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    std::string text() { fflush(f); return std::string(buf, len); }
    ~memsink() { fclose(f); free(buf); }
};
