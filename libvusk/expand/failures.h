// The restorer's failures: the shared codes of failure.h, named in lorv. Every stage of
// the expander returns ok or one of them; expandfile passes the first up as it is.
#pragma once
#include "failure.h"

namespace lorv {

using vuskformat::failure;
using enum vuskformat::failure;
using vuskformat::failuretext;

// The failure's text, or null for ok.
inline const char* failedtext(failure f) { return f == ok ? nullptr : failuretext(f); }

}  // namespace lorv
