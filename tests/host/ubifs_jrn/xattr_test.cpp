// Extended attributes: the listing's sizes and its bound on a host whose counters understate
// its entries, the refusals of setting and removing, and the journal's removal and value-update
// groups.
#include "jrn_fixture.h"

#include <varnu/dcache.h>
#include <varnu/rwsem.h>

#include <uapi/varnu/xattr.h>

#include <set>

namespace varnu::ubifstest {
namespace {

struct XattrTest : JrnTest {
    // An attribute of `host` in the index: its entry and its inode, as an addition writes them.
    void add_attr(ubifs_fs& fs, test_inode& host, jrn_record& r, u32 inum, const char* name, const char* value,
                  bool count = true)
    {
        test_inode x(r, inum, S_IFREG | 0777, 1, s64(strlen(value)));
        x.ui.xattr = 1;
        x.ui.flags = UBIFS_XATTR_FL;
        x.ui.inline_data = const_cast<char*>(value);
        x.ui.data_len = int(strlen(value));
        entry_name nm = name_of(name);
        if (count) {
            host.ui.xattr_cnt++;
            host.ui.xattr_size += u32(ubifs_align8(UBIFS_XENT_NODE_SZ + nm.len + 1) +
                                      ubifs_align8(UBIFS_INO_NODE_SZ + x.ui.data_len));
            host.ui.xattr_names += u32(nm.len);
        }
        ASSERT_EQ(ubifs_jnl_entry_update(&fs, host.vfs(), &nm, x.vfs(), false, true), 0) << log;
    }
    static ssize_t list(test_inode& host, char* buf, size_t size)
    {
        dentry d{};
        d.d_inode = host.vfs();
        return ubifs_xattr_list(&d, buf, size);
    }
};

TEST_F(XattrTest, ListingSizesAndNames)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode host(r, 90, S_IFREG | 0644, 1);
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 91, "user.a", "1"));
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 92, "user.second", "22"));
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 93, "c", "ctx"));

        // The size asked without a buffer counts every name, the hidden "c" too.
        EXPECT_EQ(list(host, nullptr, 0), ssize_t(6 + 11 + 1 + 3));
        char buf[64];
        EXPECT_EQ(list(host, buf, 5), -ERANGE);
        memset(buf, '#', sizeof(buf));
        ssize_t n = list(host, buf, sizeof(buf));
        ASSERT_EQ(n, 6 + 1 + 11 + 1);
        // Key order is hash order: compare as a set of names; "c" is not shown.
        std::set<std::string> names;
        for (ssize_t at = 0; at < n; at += ssize_t(strlen(buf + at)) + 1)
            names.insert(buf + at);
        EXPECT_EQ(names, (std::set<std::string>{"user.a", "user.second"}));
        EXPECT_EQ(buf[n - 1], 0);
        EXPECT_EQ(buf[n], '#');
    });
}

// A damaged host counts one attribute while the index holds two: the buffer sized from the
// counters must not be written past; the listing refuses with -ERANGE instead.
TEST_F(XattrTest, UnderstatedCountersNeverWritePastTheBuffer)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode host(r, 94, S_IFREG | 0644, 1);
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 95, "user.aa", "1"));
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 96, "user.bb", "2", false));
        size_t needed = size_t(list(host, nullptr, 0));
        ASSERT_EQ(needed, 8u);
        std::vector<char> buf(needed + 16, '#');
        EXPECT_EQ(list(host, buf.data(), needed), -ERANGE);
        for (size_t i = needed; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " past the buffer was written";
    });
}

// Refusals that come before any change: value and name lengths, create and replace flags,
// the attribute count and the name list's size, and removing an attribute that is not there.
TEST_F(XattrTest, SettingAndRemovingRefuse)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode host(r, 97, S_IFREG | 0644, 1);
        down_write(&host.vfs()->i_rwsem);
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 98, "user.there", "v"));
        std::vector<char> big(UBIFS_MAX_INO_DATA + 1, 'v');
        std::string long_name = "user." + std::string(251, 'n');

        EXPECT_EQ(ubifs_xattr_store(host.vfs(), "user.x", big.data(), big.size(), 0, true), -ERANGE);
        EXPECT_EQ(ubifs_xattr_store(host.vfs(), long_name.c_str(), "v", 1, 0, true), -ENAMETOOLONG);
        EXPECT_EQ(ubifs_xattr_store(host.vfs(), "user.missing", "v", 1, XATTR_REPLACE, true), -ENODATA);
        EXPECT_EQ(ubifs_xattr_store(host.vfs(), "user.there", "v", 1, XATTR_CREATE, true), -EEXIST);
        EXPECT_EQ(ubifs_xattr_unset(host.vfs(), "user.missing"), -ENODATA);
        EXPECT_EQ(ubifs_xattr_fetch(host.vfs(), "user.missing", nullptr, 0), -ENODATA);
        EXPECT_EQ(ubifs_xattr_fetch(host.vfs(), long_name.c_str(), nullptr, 0), -ENAMETOOLONG);

        // With a 128 KiB LEB the limit is 409 attributes.
        EXPECT_EQ(ubifs_xattr_limit(&fs), (fs.leb_size / 2) / UBIFS_INO_NODE_SZ);
        u32 cnt = host.ui.xattr_cnt, names = host.ui.xattr_names;
        host.ui.xattr_cnt = u32(ubifs_xattr_limit(&fs));
        EXPECT_EQ(ubifs_xattr_store(host.vfs(), "user.new", "v", 1, 0, true), -ENOSPC);
        EXPECT_TRUE(logged("already has too many xattrs (" + std::to_string(ubifs_xattr_limit(&fs)) +
                           "), cannot create more"));
        host.ui.xattr_cnt = cnt;
        host.ui.xattr_names = 65536 - 8;
        EXPECT_EQ(ubifs_xattr_store(host.vfs(), "user.new", "v", 1, 0, true), -ENOSPC);
        EXPECT_TRUE(logged("total names length would become 65538, max. is 65536"));
        host.ui.xattr_names = names;
        up_write(&host.vfs()->i_rwsem);
    });
}

// The removal group: entry with inode number 0 (dirt at once), the attribute inode without
// data, the host last; the attribute's keys leave the index. The value update: host, then the
// attribute inode with its value.
TEST_F(XattrTest, RemovalAndValueUpdateGroups)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(writable(r));
        ubifs_fs& fs = r.fs;
        test_inode host(r, 99, S_IFREG | 0644, 1);
        ASSERT_NO_FATAL_FAILURE(add_attr(fs, host, r, 100, "user.k", "old"));

        test_inode x(r, 100, S_IFREG | 0777, 1, 9);
        x.ui.xattr = 1;
        char value[] = "new value";
        x.ui.inline_data = value;
        x.ui.data_len = 9;
        ubifs_write_buffer* wbuf = &fs.heads[BASEHD].wbuf;
        int start = wbuf->offs + wbuf->used;
        ASSERT_EQ(ubifs_jnl_xattr_inode_update(&fs, x.vfs(), host.vfs()), 0) << log;
        ASSERT_EQ(ubifs_wbuf_flush_locked(wbuf), 0);
        std::vector<scanned_node> all = scan(fs, wbuf->lnum);
        std::vector<scanned_node> g;
        for (auto& n : all)
            if (n.offs >= start && n.type != UBIFS_PAD_NODE)
                g.push_back(n);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(le32_to_cpu(g[0].as<ubifs_ino_node>()->key[0]), 99u);
        EXPECT_EQ(g[1].len, UBIFS_INO_NODE_SZ + 9);
        EXPECT_EQ(g[1].as<ubifs_ch>()->group_type, UBIFS_LAST_OF_NODE_GROUP);

        start = wbuf->offs + wbuf->used;
        x.vfs()->i_nlink = 0;
        entry_name nm = name_of("user.k");
        ASSERT_EQ(ubifs_jnl_xattr_remove(&fs, host.vfs(), x.vfs(), &nm), 0) << log;
        ASSERT_EQ(ubifs_wbuf_flush_locked(wbuf), 0);
        g.clear();
        for (auto& n : scan(fs, wbuf->lnum))
            if (n.offs >= start && n.type != UBIFS_PAD_NODE)
                g.push_back(n);
        ASSERT_EQ(g.size(), 3u);
        EXPECT_EQ(g[0].type, UBIFS_XENT_NODE);
        EXPECT_EQ(le64_to_cpu(g[0].as<ubifs_dent_node>()->inum), 0u);
        EXPECT_EQ(g[1].len, UBIFS_INO_NODE_SZ);
        EXPECT_EQ(le32_to_cpu(g[2].as<ubifs_ino_node>()->key[0]), 99u);

        std::vector<u8> buf(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, 100);
        EXPECT_EQ(ubifs_tnc_fetch(&fs, &key, buf.data(), nullptr, nullptr), -ENOENT);
        xent_key_init_hash(&key, 99, fs.name_hash_fn("user.k", 6));
        EXPECT_EQ(ubifs_tnc_fetch_named(&fs, &key, buf.data(), "user.k", 6), -ENOENT);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
