// What a seq_file's operations print, read in one pass into a buffer of 8 KiB (each record's
// show must succeed), for tests of /proc files over their operations; `private_data` is the
// file's private block (a namespace file's starts with its namespace pointer). And the same
// read in pieces through the seq-file reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varnu/file.h>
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

// The text a reader gets through the seq-file reader itself, in reads of `chunk` bytes, the
// file's private block a zeroed block of `state_size` bytes starting with `first_word` (a
// namespace file's namespace pointer); `buffer_size` receives the size the reader's buffer
// grew to. The seq-file cache is made on first use.
inline std::string seq_read_text(const seq_operations& ops, void* first_word, size_t state_size, size_t chunk,
                                 size_t* buffer_size = nullptr)
{
    static const bool once = (seq_file_init(), true);
    (void)once;
    filp f{};
    EXPECT_EQ(seq_open(&f, &ops), 0);
    auto* m = static_cast<seq_file*>(f.private_data);
    std::vector<void*> state((state_size + sizeof(void*) - 1) / sizeof(void*) + 1, nullptr);
    state[0] = first_word;
    m->private_ = state.data();
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = seq_read(&f, buf.data(), chunk, &f.f_pos);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    if (buffer_size)
        *buffer_size = m->size;
    m->private_ = nullptr;
    EXPECT_EQ(seq_release(nullptr, &f), 0);
    return out;
}

}  // namespace varnu::test
