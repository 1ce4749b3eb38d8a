// The block loop of one compressed file.
#include "expander.h"

#include "decode.h"
#include "texts.h"

namespace lorv {

const char* expandfile(expander& x, FILE* input, FILE* output, uint32_t blocksize) {
    bitreader& br = x.reader;
    startreader(br, input);
    startout(x.out, output);
    for (;;) {
        for (uint32_t& c : x.charcount) c = 0;
        if (const char* f = readprologue(x)) return f;
        uint32_t entries = 0, eotrow = 0;
        if (const char* f = decodeblock(x, blocksize, &entries, &eotrow)) return f;
        // A block whose bits reach past the end of the file was cut short.
        if (consumedpastend(br)) return eoftooearly;
        if (const char* f = writeblock(x, entries, eotrow)) return f;
        if (!flushout(x.out)) return cannotwrite;
        // Another block follows when the file holds a byte not yet taken in.
        if (!morebytes(br)) return br.fail;
    }
}

void resetexpander(expander& x) {
    freestore(x.store);
    x = expander{};
}

}  // namespace lorv
