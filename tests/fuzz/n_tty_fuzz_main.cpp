// The N_TTY harness's entry: the model half (n_tty_fuzz.cpp) or the pair half
// (n_tty_fuzz_pty.cpp), so that a host test can run the model half alone.
#include <cstddef>
#include <cstdint>

#include "n_tty_fuzz.h"

// The first byte chooses the terminal: a model driver (even) or a pseudo-terminal pair (odd).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    fuzz_input in{data, size};
    if (in.u8() & 1)
        fuzz_pty_pair(in);
    else
        fuzz_n_tty(in);
    return 0;
}
