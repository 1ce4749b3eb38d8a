// The library's version and the texts of its results.
#include "texts.h"
#include "vusk.h"

extern "C" {

const char* vusk_version(void) { return VUSK_VERSION_STRING; }

// Inverse of lorv::resultof for most codes: it returns the same constants that function compares
// by address. Any unlisted code still gets a printable text, not null.
const char* vusk_result_text(int code) {
    switch (code) {
    case VUSK_OK: return "success";
    case VUSK_E_WRONG_FIRST: return lorv::wrongfirst;
    case VUSK_E_WRONG_USAGE: return lorv::wrongusage;
    case VUSK_E_TABLES_WRONG: return lorv::tableswrong;
    case VUSK_E_BLOCKSIZE: return lorv::blocktoosmall;
    case VUSK_E_END_OF_TEXT: return lorv::noteot;
    case VUSK_E_TRANSFORM: return lorv::transformwrong;
    case VUSK_E_EOF_TOO_EARLY: return lorv::eoftooearly;
    case VUSK_E_READ: return lorv::cannotread;
    case VUSK_E_WRITE: return lorv::cannotwrite;
    case VUSK_E_NO_MEMORY: return lorv::nomemory;
    // The expander has no text for this: resultof derives it from cannotwrite when out.full is
    // set.
    case VUSK_E_DST_TOO_SMALL: return "output buffer too small";
    case VUSK_E_BAD_ARGUMENT: return "bad argument";
    default: return "unknown result";
    }
}

// Tests only the sign, so a new failure code must be negative to count.
int vusk_is_error(int code) { return code < 0; }

}  // extern "C"
