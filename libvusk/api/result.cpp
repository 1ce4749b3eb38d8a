// The library's version and the texts of its results.
#include "resultof.h"
#include "vusk.h"

extern "C" {

const char* vusk_version(void) { return VUSK_VERSION_STRING; }

const char* vusk_result_text(int code) {
    vuskformat::failure f;
    return vuskresult::failureof(code, &f) ? vuskformat::failuretext(f) : "unknown result";
}

int vusk_is_error(int code) { return code < 0; }

}  // extern "C"
