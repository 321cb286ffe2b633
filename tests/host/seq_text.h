// What a seq_file's operations print, read in one pass into a buffer of 8 KiB (each record's
// show must succeed), for tests of /proc files over their operations.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <varnu/seq_file.h>

namespace varnu::test {

inline std::string seq_text(const seq_operations& ops)
{
    char buf[8192] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    s64 pos = 0;
    void* v = ops.start(&m, &pos);
    while (v) {
        EXPECT_EQ(ops.show(&m, v), 0);
        v = ops.next(&m, v, &pos);
    }
    ops.stop(&m, v);
    return std::string(buf, m.count);
}

}  // namespace varnu::test
