#include "outwindow.h"

namespace lorv {

void startout(byteout& bo, FILE* out) {
    bo.out = out;
    bo.failed = false;
    bo.n = 0;
}

bool flushout(byteout& bo) {
    if (bo.n && !bo.failed) {
        if (fwrite(bo.buf, 1, bo.n, bo.out) != bo.n || fflush(bo.out) != 0) bo.failed = true;
    }
    bo.n = 0;
    return !bo.failed;
}

}  // namespace lorv
