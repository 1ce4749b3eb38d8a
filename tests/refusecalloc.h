// A calloc for the test program that fails on demand: every request of refusefrom to
// refuseto bytes gets null (0 to SIZE_MAX: all of them; none by default). Included by one
// file of a test program.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
size_t refusefrom = SIZE_MAX, refuseto = 0;
}

// Under ThreadSanitizer none: its runtime's threads take calloc before they are set up
// to call the interceptors that this one would call.
#ifdef __SANITIZE_THREAD__
constexpr bool canrefusecalloc = false;
#else
constexpr bool canrefusecalloc = true;

extern "C" void* calloc(size_t n, size_t size) {
    if ((size != 0 && n > SIZE_MAX / size) || (n * size >= refusefrom && n * size <= refuseto)) return nullptr;
    void* p = malloc(n * size);
    // Through a pointer the compiler cannot see into: malloc and memset together would
    // be made a call of calloc, this one.
    static void* (*volatile const clear)(void*, int, size_t) = memset;
    if (p) clear(p, 0, n * size);
    return p;
}
#endif
