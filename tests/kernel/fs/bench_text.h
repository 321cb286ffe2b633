// The generated text of the file-system benchmarks: the generator tests/system/flash_image.py
// uses (bench_text) for the squashfs figures' data file, and the text other benchmarks write.
// Line n is "%07u " followed by words picked by a linear congruential generator, 64 bytes in
// all with its newline.
#pragma once

#include <varnu/kernel.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu::ktest {

inline void bench_line(unsigned n, char* out)
{
    static const char* const words[] = {"flash", "erase", "block", "squash", "overlay", "varnu", "root",
                                        "layer", "inode", "page", "cache", "read", "xz", "filter"};
    snprintf(out, 9, "%07u ", n);
    u32 state = n * 2654435761u + 1;
    size_t at = 8;
    while (at < 63) {
        state = state * 1103515245u + 12345u;
        const char* w = words[(state >> 16) % ARRAY_SIZE(words)];
        while (*w && at < 63)
            out[at++] = *w++;
        if (at < 63)
            out[at++] = ' ';
    }
    out[63] = '\n';
}

// `len` bytes of the text from `offset` (both multiples of a line).
inline void bench_text(char* buf, size_t offset, size_t len)
{
    for (size_t at = 0; at < len; at += 64)
        bench_line(unsigned((offset + at) / 64), buf + at);
}

// Whether `buf` holds `len` bytes of the text from `offset` (both multiples of a line).
inline bool text_matches(const char* buf, size_t offset, size_t len)
{
    char line[64];
    for (size_t at = 0; at < len; at += 64) {
        bench_line(unsigned((offset + at) / 64), line);
        if (memcmp(buf + at, line, 64))
            return false;
    }
    return true;
}

}  // namespace varnu::ktest
