// Big-endian 64-bit loads and stores: the format's bits run from the most significant
// bit of each byte on, so eight bytes at once are one word read most significant first.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace vuskformat {

// The eight bytes at p as one word, the first byte on top.
inline uint64_t loadbe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The same from byte b of data's nbytes, with zeros for the bytes past the end.
inline uint64_t loadbe64(const uint8_t* data, uint64_t nbytes, uint64_t b) {
    if (b + 8 <= nbytes) return loadbe64(data + b);
    uint64_t v = 0;
    for (uint64_t i = 0; i < 8; ++i) v = (v << 8) | (b + i < nbytes ? data[b + i] : 0);
    return v;
}

// Writes v to the eight bytes at p, its top byte first.
inline void storebe64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

} // namespace vuskformat
