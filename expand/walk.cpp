// The inverse block-sorting transform: from the store's last column back to text.
#include <algorithm>
#include <cstring>

#include "block.h"
#include "expand.h"
#include "format.h"

const char* const noteot = "not exactly one end of text in block";

const char* writeblock(uint32_t entries, uint32_t, byteout& bo) {
    if (charcount[fmt::eotvalue] != 1) return noteot;
    // Starting rows: row 0 is the rotation that starts with the end-of-text value.
    uint32_t start = 1;
    for (int v = 0; v < 256; ++v) {
        const uint32_t c = charcount[v];
        charcount[v] = start;
        start += c;
    }
    // Every row computed lies below entries: a rank is below its value's count.
    uint32_t row = 0;
    if (store.split) {
        for (uint32_t i = 1; i < entries; ++i) {
            const uint8_t v = store.bytes[row];
            putbyte(bo, v);
            row = charcount[v] + store.words[row];
        }
    } else {
        for (uint32_t i = 1; i < entries; ++i) {
            const uint32_t w = store.words[row];
            const uint32_t v = w >> 24;
            putbyte(bo, uint8_t(v));
            row = charcount[v] + (w & 0xFFFFFF);
        }
    }
    return nullptr;
}
