// A /proc listing read through the seq-file reader in reads of `chunk` bytes, with a private
// block whose first word is the namespace, as the namespace's files have it; `buffer_size`
// receives the size the reader's buffer had grown to.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <net/net_namespace.h>
#include <varnu/file.h>
#include <varnu/seq_file.h>

namespace mroutelisting {

inline std::string read_listing(const varnu::seq_operations& ops, size_t chunk = 8192, size_t* buffer_size = nullptr)
{
    using namespace varnu;
    static const bool once = (seq_file_init(), true);
    (void)once;
    filp f{};
    EXPECT_EQ(seq_open(&f, &ops), 0);
    auto* m = static_cast<seq_file*>(f.private_data);
    alignas(8) unsigned char cursor[64] = {};
    *reinterpret_cast<net_namespace**>(cursor) = &init_net;
    m->private_ = cursor;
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

}  // namespace mroutelisting
