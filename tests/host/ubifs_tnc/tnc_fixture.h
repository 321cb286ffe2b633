// The tree node cache's tests: a file-system record whose tree lives in memory only (an empty
// root made at set-up, nothing on flash), a checker of the tree's invariants, and helpers over
// mkfs.ubifs images on a UBI volume (the UBIFS tests' fixture).
#pragma once

#include "../ubifs/ubifs_fixture.h"

#include "../../../fs/ubifs/tnc.h"

#include <varnu/err.h>

#include <map>
#include <random>
#include <utility>

namespace varnu::ubifstest {

// Keys as a map orders them (the tree's own order).
struct key_less {
    bool operator()(const std::pair<u32, u32>& a, const std::pair<u32, u32>& b) const { return a < b; }
};
using ref_map = std::map<std::pair<u32, u32>, std::pair<int, int>, key_less>;  // key -> lnum, offs

inline ubifs_key mk_key(u32 w0, u32 w1)
{
    ubifs_key k;
    k.w[0] = w0;
    k.w[1] = w1;
    return k;
}
inline ubifs_key data_key(u32 inum, u32 block)
{
    ubifs_key k;
    EXPECT_TRUE(data_key_init(&k, inum, block));
    return k;
}

// What the checker found wrong, or empty.
struct tree_report {
    std::string fault;
    long dirty = 0;
    long clean = 0;
    std::vector<std::pair<u32, u32>> keys;  // level-0 keys in order
    std::vector<std::pair<int, int>> pos;   // their lnum, offs
};

// Walks the in-memory tree and checks: keys ascending within a znode (equal only if hashed),
// each branch key above level 0 no greater than its child's keys, parent pointers and slots,
// child counts, levels one apart, a dirty znode's parent dirty; counts dirty and clean znodes.
inline void check_subtree(const ubifs_fs& fs, const ubifs_znode* zn, const ubifs_key* low, tree_report& r)
{
    auto fail = [&](const std::string& s) {
        if (r.fault.empty())
            r.fault = s;
    };
    if (ubifs_zn_dirty(zn))
        r.dirty++;
    else
        r.clean++;
    if (zn->child_cnt < 1 || zn->child_cnt > fs.fanout)
        fail("child count " + std::to_string(zn->child_cnt));
    if (zn->parent && ubifs_zn_dirty(zn) && !ubifs_zn_dirty(zn->parent))
        fail("dirty znode under a clean parent");
    for (int i = 0; i < zn->child_cnt; i++) {
        const ubifs_zbranch* zbr = &zn->zbranch[i];
        if (i > 0) {
            int c = keys_cmp(&zn->zbranch[i - 1].key, &zbr->key);
            if (c > 0 || (c == 0 && !is_hash_key(&zbr->key)))
                fail("keys out of order at level " + std::to_string(zn->level));
        }
        if (low && keys_cmp(&zbr->key, low) < 0)
            fail("key below its parent's branch key");
        if (zn->level == 0) {
            r.keys.emplace_back(zbr->key.w[0], zbr->key.w[1]);
            r.pos.emplace_back(zbr->lnum, zbr->offs);
            continue;
        }
        const ubifs_znode* c = zbr->znode;
        if (!c)
            continue;
        if (c->parent != zn || c->iip != i)
            fail("parent or slot of a child wrong");
        if (c->level != zn->level - 1)
            fail("child level");
        check_subtree(fs, c, &zbr->key, r);
    }
}

inline tree_report check_tree(const ubifs_fs& fs)
{
    tree_report r;
    const ubifs_znode* root = fs.zroot.znode;
    if (!root)
        return r;
    if (root->parent)
        r.fault = "root has a parent";
    if (root->child_cnt == 0) {
        // The tree of no keys.
        if (ubifs_zn_dirty(root))
            r.dirty++;
        else
            r.clean++;
        return r;
    }
    check_subtree(fs, root, nullptr, r);
    if (r.fault.empty() && r.dirty != atomic_read(&fs.dirty_zn_cnt))
        r.fault = "dirty count " + std::to_string(atomic_read(&fs.dirty_zn_cnt)) + " but " + std::to_string(r.dirty) +
                  " dirty znodes";
    if (r.fault.empty() && r.clean != atomic_read(&fs.clean_zn_cnt))
        r.fault = "clean count " + std::to_string(atomic_read(&fs.clean_zn_cnt)) + " but " + std::to_string(r.clean) +
                  " clean znodes";
    return r;
}

// A record over a volume whose tree node cache goes at its end.
struct index_record : fs_record {
    ~index_record() { ubifs_tnc_teardown(&fs); }
};

// A record with an in-memory tree of no keys. Its cases give leaves the length 0 where a
// replacement or deletion happens: such a branch has no node whose space becomes dirty, so the
// tree's own logic runs without LEB properties.
struct mem_tree {
    ubifs_fs fs{};
    explicit mem_tree(int fanout)
    {
        fs.fanout = fanout;
        fs.key_bytes = UBIFS_SK_LEN;
        fs.leb_size = 1 << 17;
        fs.leb_cnt = 64;
        EXPECT_EQ(ubifs_tnc_prepare(&fs), 0);
        auto* root = static_cast<ubifs_znode*>(kzalloc(size_t(fs.max_znode_size), GFP_KERNEL));
        root->flags = ZNODE_DIRTY;
        atomic_set(&fs.dirty_zn_cnt, 1);
        fs.zroot.znode = root;
    }
    ~mem_tree() { ubifs_tnc_teardown(&fs); }
};

}  // namespace varnu::ubifstest
