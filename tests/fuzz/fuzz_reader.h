// The fuzz input read as a stream: bytes, and big-endian 32-bit words, that run out as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    int32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return int32_t(v);
    }
};
