// The run's one expander, which the driver's calls act on. It lives as long as the
// process, as a fresh process has it until the first file.
#include "expand.h"

#include "expander.h"

namespace lorv {

static expander state;

blockstore& store = state.store;
uint32_t (&charcount)[fmt::ncounters] = state.charcount;

bool storefits(uint32_t blocksize) { return storefits(state.store, blocksize); }
bool allocstore(uint32_t blocksize) { return allocstore(state.store, blocksize); }
const char* expandfile(FILE* input, FILE* output, uint32_t blocksize) { return expandfile(state, input, output, blocksize); }
void resetexpander() { resetexpander(state); }

}  // namespace lorv
