// The LPT's on-flash format without a volume: the geometry figures, the bit stream, and each
// node kind packed and unpacked in both models, with the refusals of damaged nodes.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include "../../../fs/ubifs/lpt_local.h"

namespace varnu::ubifslpttest {
namespace {

struct Geometry {
    int leb_size, min_io, leb_cnt, max_leb_cnt, main_lebs, lpt_lebs, lsave_cnt;
    bool big;
};

// A file-system record with the LPT geometry of `g` computed; no volume behind it.
struct geom_fs {
    ubifs_fs fs{};
    explicit geom_fs(const Geometry& g)
    {
        fs.leb_size = g.leb_size;
        fs.min_io_size = g.min_io;
        fs.leb_cnt = g.leb_cnt;
        fs.leb_cnt_limit = g.max_leb_cnt;
        fs.main_lebs = g.main_lebs;
        fs.main_first = g.leb_cnt - g.main_lebs;
        fs.lpt_lebs = g.lpt_lebs;
        fs.lpt_first = 3;
        fs.lpt_last = 3 + g.lpt_lebs - 1;
        fs.lsave_cnt = g.lsave_cnt;
        fs.big_lpt = g.big;
        fs.dead_wm = 2048;
        fs.dark_wm = 4096;
        fs.min_idx_node_sz = 48;
        lpt_compute_geometry(&fs);
    }
};

const Geometry kExample{126976, 2048, 1000, 2048, 980, 2, 256, false};
const Geometry kExampleBig{126976, 2048, 1000, 2048, 980, 2, 256, true};

struct LptFormatTest : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    void SetUp() override { capture.emplace(&log, 8); }
    void TearDown() override { capture.reset(); }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
};

TEST_F(LptFormatTest, GeometryOfTheExampleVolume)
{
    geom_fs small(kExample);
    const ubifs_fs& f = small.fs;
    EXPECT_EQ(f.lpt_hght, 5);
    EXPECT_EQ(f.pnode_cnt, 245);
    EXPECT_EQ(f.nnode_cnt, 84);
    EXPECT_EQ(f.space_bits, 14);
    EXPECT_EQ(f.lpt_lnum_bits, 2);
    EXPECT_EQ(f.lpt_offs_bits, 17);
    EXPECT_EQ(f.lpt_spc_bits, 17);
    EXPECT_EQ(f.pcnt_bits, 9);
    EXPECT_EQ(f.lnum_bits, 11);
    EXPECT_EQ(f.pnode_sz, 17);
    EXPECT_EQ(f.nnode_sz, 12);
    EXPECT_EQ(f.ltab_sz, 11);
    EXPECT_EQ(f.lsave_sz, 355);
    EXPECT_EQ(f.lpt_sz, 6144);

    geom_fs big(kExampleBig);
    EXPECT_EQ(big.fs.pnode_sz, 19);
    EXPECT_EQ(big.fs.nnode_sz, 14);
    EXPECT_EQ(big.fs.lpt_sz, 8192);
}

// Mount's check: twice the LPT's size must fit its LEBs, the ltab one LEB.
TEST_F(LptFormatTest, GeometryCheckAtMount)
{
    geom_fs ok(kExample);
    EXPECT_EQ(lpt_check_geometry(&ok.fs), 0);
    EXPECT_FALSE(ok.fs.lpt_space_check_pending);
    geom_fs big_ok(kExampleBig);
    EXPECT_EQ(lpt_check_geometry(&big_ok.fs), 0);
    EXPECT_TRUE(big_ok.fs.lpt_space_check_pending);

    Geometry few = kExample;
    few.leb_size = 2048;
    few.min_io = 512;
    few.lpt_lebs = 2;
    geom_fs too_few(few);
    EXPECT_EQ(lpt_check_geometry(&too_few.fs), -EINVAL);
    EXPECT_TRUE(logged("too few LPT LEBs"));
}

TEST_F(LptFormatTest, BitStreamRoundTrip)
{
    geom_fs g(kExample);
    struct Field {
        u32 val;
        int bits;
    };
    // Widths that start and end on and off byte boundaries, up to a full 32-bit value.
    const Field fields[] = {{0x5, 3}, {0x1, 1}, {0xABC, 12}, {0xFFFFFFFF, 32}, {0, 5}, {0x12345678, 32},
                            {0x7F, 7}, {0x1, 1}, {0x3FFF, 14}, {0x80000001, 32}};
    std::vector<u8> buf(64, 0);
    u8* w = buf.data();
    int wpos = 0;
    int total = 0;
    for (const Field& f : fields) {
        lpt_put_bits(&g.fs, &w, &wpos, f.val, f.bits);
        total += f.bits;
        EXPECT_EQ(int(w - buf.data()) * 8 + wpos, total);
    }
    // The high bits of the last byte stay clear.
    EXPECT_EQ(buf[size_t(total / 8)] >> (total % 8), 0);
    const u8* r = buf.data();
    int rpos = 0;
    for (const Field& f : fields)
        EXPECT_EQ(lpt_get_bits(&g.fs, &r, &rpos, f.bits), f.val) << f.bits;
    EXPECT_FALSE(logged("assert"));

    // Bit k of the stream is bit k mod 8 of byte k div 8, least significant bit first.
    std::vector<u8> one(4, 0);
    u8* p = one.data();
    int pos = 0;
    lpt_put_bits(&g.fs, &p, &pos, 0x1, 3);
    lpt_put_bits(&g.fs, &p, &pos, 0x1FF, 9);
    EXPECT_EQ(one[0], 0xF9);
    EXPECT_EQ(one[1], 0x0F);
}

TEST_F(LptFormatTest, ValueWiderThanItsFieldIsReported)
{
    geom_fs g(kExample);
    std::vector<u8> buf(8, 0);
    u8* p = buf.data();
    int pos = 0;
    lpt_put_bits(&g.fs, &p, &pos, 0x10, 4);
    EXPECT_TRUE(logged("(val >> nrbits) == 0 || nrbits == 32"));
}

ubifs_lpt_pnode sample_pnode(const ubifs_fs& fs)
{
    ubifs_lpt_pnode p{};
    p.num = 77;
    p.lprops[0].free = 2048;
    p.lprops[0].dirty = 512;
    p.lprops[0].flags = LPROPS_INDEX;
    p.lprops[1].free = fs.leb_size;
    p.lprops[2].free = 0;
    p.lprops[2].dirty = fs.leb_size;
    p.lprops[3].free = 4096;
    p.lprops[3].dirty = 64;
    return p;
}

ubifs_lpt_nnode sample_nnode(const ubifs_fs& fs)
{
    ubifs_lpt_nnode n{};
    n.num = 21;
    n.nbranch[0] = {fs.lpt_first, 0, {}};
    n.nbranch[1] = {fs.lpt_last, fs.leb_size - fs.pnode_sz, {}};
    n.nbranch[2] = {0, 0, {}};  // never written
    n.nbranch[3] = {fs.lpt_first, 1234, {}};
    return n;
}

// Each node kind, both models: what is packed unpacks alike, and the sizes are the geometry's.
TEST_F(LptFormatTest, NodesRoundTripInBothModels)
{
    for (const Geometry& geo : {kExample, kExampleBig}) {
        SCOPED_TRACE(geo.big ? "big model" : "small model");
        geom_fs g(geo);
        ubifs_fs& fs = g.fs;
        std::vector<u8> buf(size_t(fs.lsave_sz) + 8, 0xEE);

        ubifs_lpt_pnode p = sample_pnode(fs);
        lpt_pack_pnode(&fs, buf.data(), &p);
        ubifs_lpt_pnode q{};
        ASSERT_EQ(lpt_unpack_pnode(&fs, buf.data(), &q), 0) << log;
        EXPECT_EQ(q.num, geo.big ? 77 : 0);
        for (int i = 0; i < LPT_FANOUT; i++) {
            EXPECT_EQ(q.lprops[i].free, p.lprops[i].free) << i;
            EXPECT_EQ(q.lprops[i].dirty, p.lprops[i].dirty) << i;
            EXPECT_EQ(q.lprops[i].flags & LPROPS_INDEX, p.lprops[i].flags & LPROPS_INDEX) << i;
            EXPECT_EQ(int(q.lprops[i].flags & LPROPS_CAT_BITS), lprops_categorize(&fs, &q.lprops[i])) << i;
        }
        EXPECT_EQ(buf[size_t(fs.pnode_sz)], 0xEE) << "a pnode is pnode_sz bytes";

        ubifs_lpt_nnode n = sample_nnode(fs);
        lpt_pack_nnode(&fs, buf.data(), &n);
        ubifs_lpt_nnode m{};
        ASSERT_EQ(lpt_unpack_nnode(&fs, buf.data(), &m), 0) << log;
        EXPECT_EQ(m.num, geo.big ? 21 : 0);
        for (int i = 0; i < LPT_FANOUT; i++) {
            EXPECT_EQ(m.nbranch[i].lnum, n.nbranch[i].lnum) << i;
            EXPECT_EQ(m.nbranch[i].offs, n.nbranch[i].offs) << i;
        }

        std::vector<ubifs_ltab_entry> ltab(size_t(fs.lpt_lebs));
        ltab[0] = {100 * 8, 3 * 8, 1, 1};
        ltab[1] = {fs.leb_size, 0, 0, 0};
        lpt_pack_ltab(&fs, buf.data(), ltab.data());
        std::vector<ubifs_ltab_entry> lt(size_t(fs.lpt_lebs), {-1, -1, 1, 1});
        ASSERT_EQ(lpt_unpack_ltab(&fs, buf.data(), lt.data()), 0) << log;
        EXPECT_EQ(lt[0].free, 800);
        EXPECT_EQ(lt[0].dirty, 24);
        EXPECT_EQ(lt[0].tgc, 0);
        EXPECT_EQ(lt[0].cmt, 0);
        EXPECT_EQ(lt[1].free, fs.leb_size);

        std::vector<int> lsave(size_t(fs.lsave_cnt));
        for (int i = 0; i < fs.lsave_cnt; i++)
            lsave[size_t(i)] = fs.main_first + (i * 7) % fs.main_lebs;
        lpt_pack_lsave(&fs, buf.data(), lsave.data());
        std::vector<int> ls(size_t(fs.lsave_cnt), -1);
        ASSERT_EQ(lpt_unpack_lsave(&fs, buf.data(), ls.data()), 0) << log;
        EXPECT_EQ(ls, lsave);
    }
}

// A branch that points nowhere is stored as one past the last LPT LEB, offset 0.
TEST_F(LptFormatTest, EmptyBranchEncoding)
{
    geom_fs g(kExample);
    ubifs_fs& fs = g.fs;
    ubifs_lpt_nnode n{};
    std::vector<u8> buf(size_t(fs.nnode_sz), 0);
    lpt_pack_nnode(&fs, buf.data(), &n);
    const u8* p = buf.data() + 2;
    int pos = 0;
    EXPECT_EQ(lpt_get_bits(&fs, &p, &pos, 4), u32(LPT_NODE_NNODE));
    EXPECT_EQ(lpt_get_bits(&fs, &p, &pos, fs.lpt_lnum_bits), u32(fs.lpt_lebs));
    EXPECT_EQ(lpt_get_bits(&fs, &p, &pos, fs.lpt_offs_bits), 0u);
}

// A damaged node is refused: the type first, then the CRC over bytes 2 on; the reason is told.
TEST_F(LptFormatTest, DamagedNodesAreRefused)
{
    geom_fs g(kExampleBig);
    ubifs_fs& fs = g.fs;
    std::vector<u8> good(size_t(fs.pnode_sz));
    ubifs_lpt_pnode p = sample_pnode(fs);
    lpt_pack_pnode(&fs, good.data(), &p);

    struct Case {
        const char* what;
        int byte;
        u8 mask;
        const char* message;
    };
    const Case cases[] = {
        {"type nibble", 2, 0x01, "invalid type (1) in LPT node type 0"},
        {"first body byte after the type", 2, 0x20, "invalid crc in LPT node: crc"},
        {"last byte", fs.pnode_sz - 1, 0x01, "invalid crc in LPT node: crc"},
        {"stored CRC", 0, 0x80, "invalid crc in LPT node: crc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::vector<u8> bad = good;
        bad[size_t(c.byte)] ^= c.mask;
        ubifs_lpt_pnode q{};
        EXPECT_EQ(lpt_unpack_pnode(&fs, bad.data(), &q), -EINVAL);
        EXPECT_TRUE(logged(c.message)) << log;
    }

    // The other kinds check their own type.
    std::vector<u8> buf(size_t(fs.lsave_sz), 0);
    lpt_pack_pnode(&fs, buf.data(), &p);
    ubifs_lpt_nnode n{};
    log.clear();
    EXPECT_EQ(lpt_unpack_nnode(&fs, buf.data(), &n), -EINVAL);
    EXPECT_TRUE(logged("invalid type (0) in LPT node type 1"));
    std::vector<ubifs_ltab_entry> lt(size_t(fs.lpt_lebs));
    EXPECT_EQ(lpt_unpack_ltab(&fs, buf.data(), lt.data()), -EINVAL);
    std::vector<int> ls(size_t(fs.lsave_cnt));
    EXPECT_EQ(lpt_unpack_lsave(&fs, buf.data(), ls.data()), -EINVAL);
}

// An index LEB taken by the index commit is written all free when the LPT commit copies its
// pnode first: it reads back, uncategorized, without tripping the empty category's check.
TEST_F(LptFormatTest, AllFreeIndexRecordReads)
{
    geom_fs g(kExample);
    ubifs_fs& fs = g.fs;
    ubifs_lpt_pnode p = sample_pnode(fs);
    p.lprops[0].free = fs.leb_size;
    p.lprops[0].dirty = 0;
    std::vector<u8> buf(size_t(fs.pnode_sz));
    lpt_pack_pnode(&fs, buf.data(), &p);
    ubifs_lpt_pnode q{};
    ASSERT_EQ(lpt_unpack_pnode(&fs, buf.data(), &q), 0);
    EXPECT_EQ(q.lprops[0].flags, LPROPS_INDEX | LPROPS_CAT_NONE);
    ubifs_lpt_nnode parent{};
    parent.level = 1;
    EXPECT_EQ(lpt_validate_pnode(&fs, &q, &parent, 0), 0);
    EXPECT_FALSE(logged("assert")) << log;
}

// Values the geometry cannot hold are refused even under a good CRC.
TEST_F(LptFormatTest, OutOfRangeLtabAndLsave)
{
    geom_fs g(kExampleBig);
    ubifs_fs& fs = g.fs;
    std::vector<u8> buf(size_t(fs.lsave_sz), 0);
    std::vector<ubifs_ltab_entry> ltab(size_t(fs.lpt_lebs), {fs.leb_size / 2, fs.leb_size / 2 + 8, 0, 0});
    lpt_pack_ltab(&fs, buf.data(), ltab.data());
    EXPECT_EQ(lpt_unpack_ltab(&fs, buf.data(), ltab.data()), -EINVAL);

    // A saved LEB beyond the present main area is kept (the volume may grow to it); one
    // before the main area or beyond the largest LEB count is refused.
    struct Case {
        int lnum;
        int result;
    };
    for (Case c : {Case{fs.main_first - 1, -EINVAL}, Case{fs.leb_cnt + 10, 0}, Case{fs.leb_cnt_limit, -EINVAL}}) {
        std::vector<int> lsave(size_t(fs.lsave_cnt), fs.main_first);
        lsave[5] = c.lnum;
        lpt_pack_lsave(&fs, buf.data(), lsave.data());
        std::vector<int> out(size_t(fs.lsave_cnt));
        EXPECT_EQ(lpt_unpack_lsave(&fs, buf.data(), out.data()), c.result) << c.lnum;
    }
}

// Node numbers: from the parent, from (row, column), and the pnode index from its parent.
TEST_F(LptFormatTest, NodeNumbers)
{
    geom_fs g(kExample);  // height 5
    ubifs_fs& fs = g.fs;
    ubifs_lpt_nnode root{};
    root.level = fs.lpt_hght;
    root.num = 1;
    EXPECT_EQ(lpt_calc_nnode_num_from_parent(&fs, nullptr, 0), 1);
    EXPECT_EQ(lpt_calc_nnode_num_from_parent(&fs, &root, 2), 6);
    ubifs_lpt_nnode n1{};
    n1.level = fs.lpt_hght - 1;
    n1.num = 6;
    // Reached through branches 2 then 3: 16 + 2 + 4 * 3.
    EXPECT_EQ(lpt_calc_nnode_num_from_parent(&fs, &n1, 3), 30);
    EXPECT_EQ(lpt_calc_nnode_num(2, 3 * 1 + 2 * 4), 30);
    EXPECT_EQ(lpt_calc_nnode_num(0, 0), 1);

    // The level-1 nnode reached by branches 1, 2, 3, 0 has pnodes 4 * (1*64 + 2*16 + 3*4 + 0) + iip.
    int num = 1;
    ubifs_lpt_nnode parent{};
    parent.level = fs.lpt_hght;
    parent.num = 1;
    for (int iip : {1, 2, 3, 0}) {
        num = lpt_calc_nnode_num_from_parent(&fs, &parent, iip);
        parent.level--;
        parent.num = num;
    }
    EXPECT_EQ(parent.level, 1);
    EXPECT_EQ(lpt_calc_pnode_num_from_parent(&fs, &parent, 3), (64 + 32 + 12 + 0) * 4 + 3);
}

}  // namespace
}  // namespace varnu::ubifslpttest
