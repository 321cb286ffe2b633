// What a seq_file's operations print, read in one pass into a buffer of 8 KiB (each record's
// show must succeed), for tests of /proc files over their operations; `private_data` is the
// file's private block (a namespace file's starts with its namespace pointer).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <varnu/seq_file.h>

namespace varnu::test {

inline std::string seq_text(const seq_operations& ops, void* private_data = nullptr)
{
    char buf[8192] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    m.private_ = private_data;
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
