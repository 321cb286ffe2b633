// N_TTY against the fuzz harness's plain model of what its reader gets, over programs drawn
// from a fixed seed: random settings (control characters moved onto each other included),
// keys with and without flag bytes, reads, TIOCINQ, writes, flushes and a driver short of
// room, with both rings checked after every step. A broken rule stops the binary with its
// name ("n_tty fuzz: ..."), as it stops the fuzzer.
#include <gtest/gtest.h>

#include <vector>

#include "../../fuzz/n_tty_fuzz.cpp"

namespace {

TEST(NttyModel, RandomProgramsReadWhatTheModelSays)
{
    varnu::u64 x = 0x2545F4914F6CDD1Dull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return varnu::u8(x >> 24);
    };
    std::vector<uint8_t> program;
    for (int run = 0; run < 2000; run++) {
        program.resize(16 + next() * 4);
        for (uint8_t& b : program)
            b = next();
        fuzz_input in{program.data(), program.size()};
        fuzz_n_tty(in);
    }
}

}  // namespace
