// The result code of a failure text of the expander, for the library's restore calls
// (lib/restore.cpp and the restore on several threads). Internal: not installed.
#pragma once
#include "outwindow.h"
#include "texts.h"
#include "vusk.h"

namespace lorv {

// out tells a full buffer and a failed allocation from a failed write.
inline int resultof(const char* failure, const byteout& out) {
    if (!failure) return VUSK_OK;
    if (failure == cannotwrite) return out.nomem ? VUSK_E_NO_MEMORY : out.full ? VUSK_E_DST_TOO_SMALL : VUSK_E_WRITE;
    if (failure == wrongfirst) return VUSK_E_WRONG_FIRST;
    if (failure == wrongusage) return VUSK_E_WRONG_USAGE;
    if (failure == tableswrong) return VUSK_E_TABLES_WRONG;
    if (failure == blocktoosmall) return VUSK_E_BLOCKSIZE;
    if (failure == noteot) return VUSK_E_END_OF_TEXT;
    if (failure == transformwrong) return VUSK_E_TRANSFORM;
    if (failure == eoftooearly) return VUSK_E_EOF_TOO_EARLY;
    if (failure == cannotread) return VUSK_E_READ;
    if (failure == nomemory) return VUSK_E_NO_MEMORY;
    return VUSK_E_BAD_ARGUMENT;  // not reached: every text of the expander is above
}

}  // namespace lorv
