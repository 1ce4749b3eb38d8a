/* A restore through libvusk, for timing beside lorv: in (a file, or "-" for standard
 * input) to out (a file, or standard output), with a block size switch as lorv takes it
 * (-Kn, -Mn) or, without one, any block size. -t tests in place of restoring. Exit
 * status 0 on success, 1 on a failure (its text on standard error), 2 for a wrong call.
 *
 *   anyrestore [-Kn | -Mn] [-t] in [out]
 *
 * Built against a build folder's static library (see bench/restorebench.sh -a):
 *   cc -O2 bench/anyrestore.c -I build/libvusk/api/include build/libvusk/api/libvusk.a -lstdc++ -lpthread
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vusk.h"

int main(int argc, char** argv) {
    uint32_t blocksize = VUSK_BLOCKSIZE_ANY;
    int test = 0, i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const char* a = argv[i];
        if ((a[1] == 'K' || a[1] == 'M') && a[2] >= '0' && a[2] <= '9')
            blocksize = (uint32_t)strtoul(a + 2, NULL, 10) * (a[1] == 'K' ? 1000u : 1000000u);
        else if (strcmp(a, "-t") == 0)
            test = 1;
        else
            break;
    }
    if (i >= argc || argc - i > 2) {
        fprintf(stderr, "usage: anyrestore [-Kn | -Mn] [-t] in [out]\n");
        return 2;
    }
    FILE* in = strcmp(argv[i], "-") == 0 ? stdin : fopen(argv[i], "rb");
    FILE* out = test ? NULL : argc - i == 2 ? fopen(argv[i + 1], "wb") : stdout;
    if (!in || (!test && !out)) {
        perror(argv[i]);
        return 2;
    }
    vusk_restorer* r = vusk_restorer_create();
    if (!r || vusk_restorer_set_blocksize(r, blocksize) != VUSK_OK) return 1;
    uint64_t n = 0;
    int rc = test ? vusk_test_file(r, in, &n) : vusk_restore_file(r, in, out);
    if (out && fclose(out) != 0 && rc == VUSK_OK) rc = VUSK_E_WRITE;
    vusk_restorer_free(r);
    if (rc != VUSK_OK) {
        fprintf(stderr, "%s\n", vusk_result_text(rc));
        return 1;
    }
    if (test) printf("%llu\n", (unsigned long long)n);
    return 0;
}
