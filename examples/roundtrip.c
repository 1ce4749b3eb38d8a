/* roundtrip: compresses a buffer with libvusk, restores it, and checks that the bytes
 * came back. Exits 0 when they did. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vusk.h>

/* Text with repeats between stretches of pseudo-random bytes, over three blocks. */
static void fill(unsigned char* p, size_t n) {
    static const char line[] = "the quick brown fox jumps over the lazy dog, again and again\n";
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        if (i % 3000 < 2000) {
            p[i] = (unsigned char)line[i % (sizeof line - 1)];
        } else {
            x = x * 1103515245u + 12345u;
            p[i] = (unsigned char)(x >> 24);
        }
    }
}

static int fail(const char* what, int code) {
    fprintf(stderr, "roundtrip: %s: %s\n", what, vusk_result_text(code));
    return 1;
}

int main(void) {
    const size_t n = 300000;
    printf("libvusk %s (header %s)\n", vusk_version(), VUSK_VERSION_STRING);
    if (strcmp(vusk_version(), VUSK_VERSION_STRING) != 0) {
        fprintf(stderr, "roundtrip: library and header versions differ\n");
        return 1;
    }

    /* Blocks of 100000 entries: smaller than the default, so the bound is a compressor
     * context's (vusk_compress_bound is that of the default block size). */
    vusk_compressor* c = vusk_compressor_create();
    if (!c || vusk_compressor_set_blocksize(c, 100000) != VUSK_OK) {
        fprintf(stderr, "roundtrip: no compressor\n");
        return 1;
    }
    size_t room = vusk_compressor_bound(c, n);
    vusk_compressor_free(c);
    unsigned char* src = malloc(n);
    unsigned char* packed = malloc(room);
    unsigned char* back = malloc(n);
    if (!src || !packed || !back) {
        fprintf(stderr, "roundtrip: out of memory\n");
        return 1;
    }
    fill(src, n);

    /* The same block size, the default thread count. */
    size_t packedlen = room;
    int r = vusk_compress(packed, &packedlen, src, n, 100000, 0);
    if (vusk_is_error(r)) {
        return fail("compress", r);
    }
    printf("compressed %zu bytes to %zu (bound %zu)\n", n, packedlen, room);

    /* Block size 0: any block size (within half the physical memory). */
    size_t backlen = n;
    r = vusk_restore(back, &backlen, packed, packedlen, 0);
    if (vusk_is_error(r)) {
        return fail("restore", r);
    }
    if (backlen != n || memcmp(back, src, n) != 0) {
        fprintf(stderr, "roundtrip: restored %zu bytes that differ from the %zu compressed\n", backlen, n);
        return 1;
    }

    /* One byte too little room: the library's own failure, not a crash. */
    backlen = n - 1;
    r = vusk_restore(back, &backlen, packed, packedlen, VUSK_BLOCKSIZE_DEFAULT);
    if (r != VUSK_E_DST_TOO_SMALL) {
        fprintf(stderr, "roundtrip: a short buffer gave \"%s\"\n", vusk_result_text(r));
        return 1;
    }
    printf("restored %zu bytes, the same\n", n);
    free(src);
    free(packed);
    free(back);
    return 0;
}
