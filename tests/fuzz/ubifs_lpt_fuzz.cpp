// The LEB-properties tree's nodes as read from flash: pnodes, nnodes, the ltab and the lsave
// unpacked and checked as the readers check them, and an LPT LEB walked as its garbage
// collection and self-check walk it. Byte 0 picks the geometry, byte 1 what to parse, byte 2
// the node's place in the tree; the rest is the node or the LEB, in a buffer of exactly its
// size so that a read past it is caught. Whatever the bytes, what the checks accept lies in
// the geometry's bounds, and every node the walk meets fits the LEB.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <varnu/errno.h>

#include "../../fs/ubifs/lpt_local.h"

using namespace varnu;

namespace {

struct geometry {
    int leb_size, leb_cnt, max_leb_cnt, main_lebs, lpt_lebs, lsave_cnt;
    bool big;
};

const geometry geometries[] = {
    {16256, 40, 40, 30, 2, 16, false},
    {16256, 40, 40, 30, 2, 16, true},
    {130944, 2000, 4096, 1980, 4, 256, true},
};

void setup(ubifs_fs* fs, const geometry& g)
{
    fs->leb_size = g.leb_size;
    fs->min_io_size = 8;
    fs->leb_cnt = g.leb_cnt;
    fs->leb_cnt_limit = g.max_leb_cnt;
    fs->main_lebs = g.main_lebs;
    fs->main_first = g.leb_cnt - g.main_lebs;
    fs->lpt_lebs = g.lpt_lebs;
    fs->lpt_first = 3;
    fs->lpt_last = 3 + g.lpt_lebs - 1;
    fs->lsave_cnt = g.lsave_cnt;
    fs->big_lpt = g.big;
    fs->dead_wm = 56;
    fs->dark_wm = 4256;
    fs->min_idx_node_sz = 48;
    lpt_compute_geometry(fs);
}

void check_pnode(ubifs_fs* fs, const ubifs_lpt_pnode* p)
{
    for (const ubifs_leb_props& lp : p->lprops) {
        if (lp.free < 0 || lp.dirty < 0 || lp.free + lp.dirty > fs->leb_size || (lp.free & 7) || (lp.dirty & 7))
            abort();
        if (lp.free % fs->min_io_size)
            abort();
    }
}

void check_nnode(ubifs_fs* fs, const ubifs_lpt_nnode* n)
{
    for (const ubifs_lpt_branch& br : n->nbranch) {
        if (br.lnum == 0 ? br.offs != 0 : (br.lnum < fs->lpt_first || br.lnum > fs->lpt_last))
            abort();
        if (br.offs < 0 || br.offs > fs->leb_size - min(fs->pnode_sz, fs->nnode_sz))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 65536)
        return 0;
    ubifs_fs fs{};
    setup(&fs, geometries[data[0] % 3]);
    const int what = data[1] % 5;
    // The parent: a level from 1 to the root's, a number from the byte, a branch index.
    ubifs_lpt_nnode parent{};
    parent.level = 1 + (data[2] >> 4) % fs.lpt_hght;
    parent.num = 1 + data[2];
    const int iip = data[2] & 3;
    const bool root = (data[2] & 0x0C) == 0x0C;
    data += 3;
    size -= 3;

    if (what == 4) {
        // An LPT LEB as the collection walks it.
        std::vector<u8> leb(data, data + size);
        int len = int(size);
        int offs = 0;
        for (;;) {
            if (!lpt_node_at(&fs, leb.data() + offs, len)) {
                int pad = offs % fs.min_io_size ? fs.min_io_size - offs % fs.min_io_size : 0;
                if (!pad || pad > len)
                    break;
                offs += pad;
                len -= pad;
                continue;
            }
            int num;
            int type = lpt_node_type_and_num(&fs, leb.data() + offs, &num);
            int sz = lpt_node_len(&fs, type);
            if (!sz || sz > len)
                abort();
            if (type == LPT_NODE_PNODE || type == LPT_NODE_NNODE) {
                if (num < 0 || (fs.big_lpt && num >= (1 << fs.pcnt_bits)))
                    abort();
            }
            offs += sz;
            len -= sz;
        }
        return 0;
    }

    int sz = lpt_node_len(&fs, what);
    if (int(size) < sz)
        return 0;
    std::vector<u8> node(data, data + sz);
    switch (what) {
    case 0: {
        ubifs_lpt_pnode p{};
        parent.level = 1;
        if (lpt_unpack_pnode(&fs, node.data(), &p) == 0 && lpt_validate_pnode(&fs, &p, &parent, iip) == 0)
            check_pnode(&fs, &p);
        break;
    }
    case 1: {
        ubifs_lpt_nnode n{};
        if (lpt_unpack_nnode(&fs, node.data(), &n) == 0 &&
            lpt_validate_nnode(&fs, &n, root ? nullptr : &parent, iip) == 0)
            check_nnode(&fs, &n);
        break;
    }
    case 2: {
        std::vector<ubifs_ltab_entry> ltab(size_t(fs.lpt_lebs));
        if (lpt_unpack_ltab(&fs, node.data(), ltab.data()) == 0) {
            for (const ubifs_ltab_entry& e : ltab)
                if (e.free < 0 || e.dirty < 0 || e.free + e.dirty > fs.leb_size)
                    abort();
        }
        break;
    }
    case 3: {
        std::vector<int> lsave(size_t(fs.lsave_cnt));
        if (lpt_unpack_lsave(&fs, node.data(), lsave.data()) == 0) {
            for (int lnum : lsave)
                if (lnum < fs.main_first || lnum >= fs.leb_cnt_limit)
                    abort();
        }
        break;
    }
    }
    return 0;
}
