// What the two halves of the N_TTY harness share: the program reader and the check that
// stops the run with the name of the broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct fuzz_input {
    const uint8_t* p;
    size_t left;

    bool empty() const { return !left; }
    // Past the end every value reads as 0, so that a short program still runs to its end.
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    // Low byte first; two statements, as the operands of one expression have no order.
    uint16_t u16()
    {
        uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
};

inline void fuzz_check(bool ok, const char* rule)
{
    if (!ok) {
        std::fprintf(stderr, "n_tty fuzz: %s\n", rule);
        __builtin_trap();
    }
}

// One program over a terminal with a model driver; one over a pseudo-terminal pair.
void fuzz_n_tty(fuzz_input& in);
void fuzz_pty_pair(fuzz_input& in);
