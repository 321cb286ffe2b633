// The per-descriptor output helpers the front ends' fdinfo uses: every mark of the file's
// group in list order until the record buffer overflows, and the file handle of an inode in
// the format "fhandle-bytes:%x fhandle-type:%x f_handle:" with the handle's bytes in hex.
#include "notify_fixture.h"

#include <cstdio>

#include <varnu/seq_file.h>

namespace varnu::notify_test {
namespace {

using fdinfo = notify_fixture;

struct text_buffer {
    char bytes[64] = {};
    seq_file m = {};
    explicit text_buffer(size_t size)
    {
        m.buf = bytes;
        m.size = size;
    }
    std::string text() const { return std::string(m.buf, m.count); }
};

TEST_F(fdinfo, MarksAreShownUntilTheBufferOverflows)
{
    make_file("a");
    make_file("b");
    make_file("c");
    notify_group* g = new_group();
    for (const char* n : {"a", "b", "c"})
        watch(g, ino(n), FSN_MODIFY);
    filp file = {};
    file.private_data = g;
    static int shown;
    shown = 0;
    auto show = [](seq_file* m, fsnotify_mark*) {
        shown++;
        seq_puts(m, "mark\n");
    };
    text_buffer roomy(sizeof(text_buffer::bytes));
    notify_show_fdinfo(&roomy.m, &file, show);
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(roomy.text(), "mark\nmark\nmark\n");

    shown = 0;
    text_buffer tight(8);  // one line fits, the second overflows
    notify_show_fdinfo(&tight.m, &file, show);
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(seq_has_overflowed(&tight.m));
}

TEST_F(fdinfo, AFileHandleIsItsNumberAndGenerationInHex)
{
    make_file("f");
    inode* f = ino("f");
    f->i_generation = 0x01020304;
    text_buffer out(sizeof(text_buffer::bytes));
    notify_show_fhandle(&out.m, f);
    // The handle's words as they lie in memory.
    u32 words[2] = {u32(f->i_ino), f->i_generation};
    const auto* b = reinterpret_cast<const unsigned char*>(words);
    char hex[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    EXPECT_EQ(out.text(), std::string("fhandle-bytes:8 fhandle-type:1 f_handle:") + hex);
}

}  // namespace
}  // namespace varnu::notify_test
