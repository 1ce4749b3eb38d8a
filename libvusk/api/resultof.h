// The result code of a failure of the restorer's or the compressor's stages, for the
// library's calls, and the failure of a result code, for its text. Internal: not
// installed.
#pragma once
#include "failure.h"
#include "vusk.h"

namespace vuskresult {

// A failure's code is its number negated: the public codes list the failures in order.
static_assert(VUSK_OK == -vuskformat::ok && VUSK_E_WRONG_FIRST == -vuskformat::wrongfirst &&
              VUSK_E_WRONG_USAGE == -vuskformat::wrongusage && VUSK_E_TABLES_WRONG == -vuskformat::tableswrong &&
              VUSK_E_BLOCKSIZE == -vuskformat::blocktoosmall && VUSK_E_END_OF_TEXT == -vuskformat::noteot &&
              VUSK_E_TRANSFORM == -vuskformat::transformwrong && VUSK_E_EOF_TOO_EARLY == -vuskformat::eoftooearly &&
              VUSK_E_READ == -vuskformat::cannotread && VUSK_E_WRITE == -vuskformat::cannotwrite &&
              VUSK_E_NO_MEMORY == -vuskformat::nomemory && VUSK_E_DST_TOO_SMALL == -vuskformat::outputfull &&
              VUSK_E_BAD_ARGUMENT == -vuskformat::badargument && vuskformat::nfailures == 13,
              "every failure has the public code of its place");

inline int resultof(vuskformat::failure f) { return -int(f); }

// True when code is a result code of the library; *f then gets its failure.
inline bool failureof(int code, vuskformat::failure* f) {
    if (code > 0 || code <= -vuskformat::nfailures) return false;
    *f = vuskformat::failure(-code);
    return true;
}

}  // namespace vuskresult
