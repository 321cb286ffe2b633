// Diagnostics: node dumps that stay inside the bytes they are given, the budgeting and LEB
// property lines, the order checks of GC's sorted lists and the comparisons that sort them,
// the free-space check around remounts, the check switches through debugfs and power-cut
// emulation over a NAND volume.
#include "../ubifs/ubifs_fixture.h"

#include <varnu/crc32.h>
#include <varnu/dcache.h>
#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/list_sort.h>
#include <varnu/prandom.h>
#include <varnu/read_write.h>

namespace varnu::ubifstest {
namespace {

// The global check switches start and end each case clear, whatever the case did.
struct DebugTest : UbifsTest {
    // The switches are cleared before the base set-up, so that no check left on by other code in
    // the process runs while the fixture itself is being prepared.
    void SetUp() override
    {
        ubifs_debug_globals = 0;
        UbifsTest::SetUp();
    }
    // Cleared before the base tear-down too: a case that stops at a failed assertion, with a
    // switch still set, does not carry it into the clean-up.
    void TearDown() override
    {
        ubifs_debug_globals = 0;
        UbifsTest::TearDown();
    }
};

// Fills in a small RAM geometry. Callers pass a zeroed ubifs_fs, since a field not named here
// keeps what it held.
void plain_fs(ubifs_fs& fs)
{
    fs.leb_size = UbifsTest::RAM_LEB;
    fs.leb_cnt = 24;
    fs.min_io_size = 8;
    fs.key_bytes = UBIFS_SK_LEN;
    fs.fanout = 8;
    fs.dead_wm = 64;
    fs.dark_wm = 4256;
    // No LEB has the number -1, so no property line is marked as the GC LEB until a case sets a
    // real number.
    fs.gc_lnum = -1;
    ubifs_init_ranges(&fs, true);
}

// plain_fs with a main area of 20 empty LEBs and budgeting set up, as the live dumps read it.
void budgeted_fs(ubifs_fs& fs)
{
    // The sizes come first because the budget helpers below take the whole fs. The numbers must
    // agree with each other: main_lebs, main_size_bytes and empty_lebs all describe the same 20
    // LEBs, which fit in the 24 of plain_fs.
    plain_fs(fs);
    fs.main_lebs = 20;
    fs.main_size_bytes = s64(20) * fs.leb_size;
    fs.head_cnt = 3;
    fs.max_idx_node_sz = 192;
    fs.idx_leb_usable = fs.leb_size - 192;
    fs.lst.empty_lebs = 20;
    // A zeroed list head is not an empty list: an empty one points to itself, and a walk over a
    // zeroed one would follow a null pointer.
    list_init(&fs.old_buds);
    ubifs_budget_init(&fs);
    fs.bi.min_idx_lebs = ubifs_calc_min_idx_lebs(&fs);
}

// A node of `len` bytes held in a buffer of exactly `held` bytes (ASan sees any read past it).
std::vector<u8> node(int type, int len, int held = -1)
{
    // `len` is what the header claims and `held` what really exists; a negative `held` makes them
    // equal. `held` must cover at least the common header, which is written below. The body and
    // the CRC stay zero.
    std::vector<u8> n(size_t(held < 0 ? len : held), 0);
    auto* ch = reinterpret_cast<ubifs_ch*>(n.data());
    ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    ch->len = cpu_to_le32(u32(len));
    ch->node_type = u8(type);
    return n;
}

// The log is cleared before each dump, so that a line left by an earlier one can neither satisfy
// nor spoil the next expectation.
TEST_F(DebugTest, NodeDumps)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);

        // Bytes of 0x5A do not form the node magic, so the dump must show raw bytes and stop
        // before it prints header fields.
        std::vector<u8> junk(40, 0x5A);
        log.clear();
        dbg_print_node(&fs, junk.data(), int(junk.size()));
        EXPECT_TRUE(logged("Not a node, first 24 bytes:")) << log;
        EXPECT_FALSE(logged("magic")) << log;

        // child_cnt equal to the fanout prints fanout - 1 branches.
        int bsz = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
        // The buffer holds all eight branches, so the missing line for branch 7 comes from the
        // limit on the count and not from the end of the buffer.
        std::vector<u8> idx = node(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + 8 * bsz);
        reinterpret_cast<ubifs_idx_node*>(idx.data())->child_cnt = cpu_to_le16(8);
        for (int i = 0; i < 8; i++)
            reinterpret_cast<ubifs_branch*>(idx.data() + UBIFS_IDX_NODE_SZ + i * bsz)->lnum = cpu_to_le32(u32(100 + i));
        log.clear();
        dbg_print_node(&fs, idx.data(), int(idx.size()));
        EXPECT_TRUE(logged("6: LEB 106:0 len 0")) << log;
        EXPECT_FALSE(logged("7: LEB")) << log;
        // A count far above what the buffer holds stops at the buffer.
        std::vector<u8> idx2 = node(UBIFS_IDX_NODE, 100000, UBIFS_IDX_NODE_SZ + 2 * bsz);
        // Here the buffer is the tighter limit: two branches fit, while the fanout would still let
        // seven through. Their zeroed contents print as LEB 0:0.
        reinterpret_cast<ubifs_idx_node*>(idx2.data())->child_cnt = cpu_to_le16(60000);
        log.clear();
        dbg_print_node(&fs, idx2.data(), int(idx2.size()));
        EXPECT_TRUE(logged("1: LEB 0:0")) << log;
        EXPECT_FALSE(logged("2: LEB")) << log;

        std::vector<u8> orph = node(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 16);
        auto* on = reinterpret_cast<ubifs_orph_node*>(orph.data());
        // The flag for the last node shares the 64-bit field with the commit number. The dump has
        // to split them, giving 77 and 1 and not one huge number.
        on->cmt_no = cpu_to_le64(UBIFS_ORPH_LAST_NODE | 77);
        // The count is not stored in the node but follows from its length: 16 bytes past the fixed
        // part, at 8 bytes a number, make 2.
        on->inos[0] = cpu_to_le64(65);
        on->inos[1] = cpu_to_le64(66);
        log.clear();
        dbg_print_node(&fs, orph.data(), int(orph.size()));
        EXPECT_TRUE(logged("commit number  77\n")) << log;
        EXPECT_TRUE(logged("last node flag 1")) << log;
        EXPECT_TRUE(logged("2 orphan inode numbers:")) << log;
        EXPECT_TRUE(logged("  ino 66")) << log;
        // An orphan node claiming more numbers than the buffer holds.
        std::vector<u8> orph2 = node(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 800, UBIFS_ORPH_NODE_SZ + 8);
        log.clear();
        dbg_print_node(&fs, orph2.data(), int(orph2.size()));
        // The count comes from the claimed length, 800 / 8 = 100, but just one number is held.
        // Number 0 can be printed and the dump must stop at number 1.
        EXPECT_TRUE(logged("100 orphan inode numbers:")) << log;
        EXPECT_TRUE(logged("orphan 1 runs past")) << log;

        // `bytes` is what is stored in the entry, `nlen` the length it claims, and `shown` the
        // text the dump must print.
        struct Name {
            std::string bytes;
            int nlen;
            const char* shown;
        };
        // An embedded zero ends the printed name early, and unprintable bytes such as tab and 0x7F
        // turn into question marks. The last name is held in full, so it is refused for its length
        // of 256, one above the longest name allowed.
        const Name names[] = {
            {"hello", 5, "name           hello\n"},
            {std::string("ab\0cd", 5), 5, "name           ab\n"},
            {"a\tb\x7f", 4, "name           a?b?\n"},
            {std::string(256, 'x'), 256, "(bad name length, not printing, bad or corrupted node)"},
        };
        for (const Name& n : names) {
            // The extra byte is the zero that ends the name; node() has already cleared it.
            std::vector<u8> dent = node(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + int(n.bytes.size()) + 1);
            auto* d = reinterpret_cast<ubifs_dent_node*>(dent.data());
            d->nlen = cpu_to_le16(u16(n.nlen));
            memcpy(d->name, n.bytes.data(), n.bytes.size());
            log.clear();
            dbg_print_node(&fs, dent.data(), int(dent.size()));
            EXPECT_TRUE(logged(n.shown)) << log;
        }

        // A data node whose length claims more than is held prints only what is held.
        std::vector<u8> dn = node(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + 4096, UBIFS_DATA_NODE_SZ + 40);
        log.clear();
        dbg_print_node(&fs, dn.data(), int(dn.size()));
        // The size line is the claimed length less the fixed part, so it shows 4096 although 40
        // bytes of data are held. The hex dump after it must use the smaller number, or ASan
        // reports the read.
        EXPECT_TRUE(logged("data size      4096")) << log;
        // Lengths past the signed range, from a medium: the sizes print as the unsigned
        // difference and the dump still stops at the buffer.
        struct huge_case {
            int type;
            int held;
            const char* shown;
        };
        // The texts belong to length 0x80000008, which is 2147483656. Less the 48 bytes of a data
        // node's fixed part it gives 2147483608; less the 32 of an orphan node's and divided by 8
        // it gives 268435453.
        const huge_case huge[] = {
            {UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + 40, "data size      2147483608\n"},
            {UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 8, "268435453 orphan inode numbers:"},
        };
        // As a signed int the first length is hugely negative and the second is -8. A bound
        // compared as signed would take either for a short node, or run wild after a subtraction.
        for (u32 len : {0x80000008u, 0xFFFFFFF8u}) {
            for (const huge_case& h : huge) {
                SCOPED_TRACE(std::to_string(h.type) + " of length " + std::to_string(len));
                // The length is passed as 0 because node() takes a signed int; the real value is
                // stored in the header just below.
                std::vector<u8> n = node(h.type, 0, h.held);
                reinterpret_cast<ubifs_ch*>(n.data())->len = cpu_to_le32(len);
                log.clear();
                dbg_print_node(&fs, n.data(), int(n.size()));
                // The exact size is compared for the first length alone, as the table holds no
                // text for the second. The stop at the end of the buffer is expected for both.
                if (len == 0x80000008u)
                    EXPECT_TRUE(logged(h.shown)) << log;
                EXPECT_TRUE(logged(h.type == UBIFS_DATA_NODE ? "data:" : "orphan 1 runs past")) << log;
            }
        }
        // The 30 bytes held cover the 24-byte common header but not the whole truncation node. The
        // header may be printed, the sizes after it may not.
        std::vector<u8> tr = node(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ, 30);
        log.clear();
        dbg_print_node(&fs, tr.data(), int(tr.size()));
        EXPECT_TRUE(logged("not printing the rest")) << log;
        EXPECT_FALSE(logged("old_size")) << log;

        // A bare header is enough here, since the dump knows no body layout for an unknown type.
        std::vector<u8> odd = node(40, UBIFS_CH_SZ);
        log.clear();
        dbg_print_node(&fs, odd.data(), int(odd.size()));
        EXPECT_TRUE(logged("node type 40 was not recognized")) << log;
        EXPECT_TRUE(logged("node_type      40 (unknown node)")) << log;
    });
}

// A znode's branch count is trusted only inside the fanout its record was allocated for.
TEST_F(DebugTest, ZnodeDumpStaysInsideTheRecord)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        // Branches follow the znode in the same allocation, so its size has to count them. Room is
        // made for exactly `fanout`, which leaves nothing behind the last one to read.
        size_t sz = sizeof(ubifs_znode) + size_t(fs.fanout) * sizeof(ubifs_zbranch);
        auto* zn = static_cast<ubifs_znode*>(kzalloc(sz, GFP_KERNEL));
        ASSERT_TRUE(zn);
        for (int i = 0; i < fs.fanout; i++) {
            zn->zbranch[i].lnum = 30 + i;
            ino_key_init(&zn->zbranch[i].key, u32(64 + i));
        }
        // The zeroed znode has no parent, so its place on the medium can come just from the root
        // branch. That is where the LEB 12 expected below is set.
        fs.zroot.znode = zn;
        fs.zroot.lnum = 12;
        zn->child_cnt = fs.fanout;
        log.clear();
        dbg_print_znode(&fs, zn);
        EXPECT_TRUE(logged("LEB 12:0 len 0")) << log;
        // Unlike the index node dump, a full znode shows all its branches. The last is i = 7, with
        // LEB 30 + 7 = 37 and inode 64 + 7 = 71.
        EXPECT_TRUE(logged("7: LNC")) << log;
        EXPECT_TRUE(logged("LEB 37:0 len 0 key (71, inode)")) << log;
        // With 108 the count itself is still printed, as a clue to the damage, but no branch is,
        // not even the eight that exist.
        zn->child_cnt = fs.fanout + 100;
        log.clear();
        dbg_print_znode(&fs, zn);
        EXPECT_TRUE(logged("child_cnt 108")) << log;
        EXPECT_FALSE(logged("zbranches:")) << log;
        kfree(zn);
    });
}

TEST_F(DebugTest, BudgetAndLebPropertyLines)
{
    body([&] {
        ubifs_fs fs{};
        budgeted_fs(fs);
        fs.bi.data_growth = 4144;
        // The copy has the same contents as fs.bi, so the two dumps below differ just by the
        // address they are given. Passing &fs.bi itself is what adds the live figures and the
        // predictions.
        ubifs_budget_totals saved = fs.bi;
        log.clear();
        dbg_print_budget(&fs, &saved);
        EXPECT_TRUE(logged("Budgeting info: data budget sum 4144, total budget sum 4144")) << log;
        EXPECT_TRUE(logged("dark_wm 4256, dead_wm 64, max_idx_node_sz 192")) << log;
        EXPECT_FALSE(logged("freeable_cnt")) << "a saved copy ends at the watermarks";
        log.clear();
        dbg_print_budget(&fs, &fs.bi);
        EXPECT_TRUE(logged("freeable_cnt 0")) << log;
        EXPECT_TRUE(logged("Budgeting predictions:")) << log;
        EXPECT_TRUE(logged("outstanding 4144")) << log;

        ubifs_leb_props lp{};
        lp.lnum = 7;
        lp.free = 40;
        lp.dirty = 16;  // 56: below the dead watermark, all dead
        lp.flags = LPROPS_CAT_DIRTY;
        log.clear();
        dbg_print_leb_props(&fs, &lp);
        EXPECT_TRUE(logged("dead 56")) << log;
        EXPECT_TRUE(logged("(dirty)")) << log;
        lp.dirty = 24;  // at the watermark: nothing dead
        lp.flags = LPROPS_TAKEN;
        // Matching the number in `lp` is what adds the GC mark; no flag in the properties says it.
        fs.gc_lnum = 7;
        log.clear();
        dbg_print_leb_props(&fs, &lp);
        EXPECT_TRUE(logged("dead 0 ")) << log;
        EXPECT_TRUE(logged("(taken, GC LEB)")) << log;
        lp.flags = LPROPS_INDEX | LPROPS_CAT_FRDI_IDX;
        fs.gc_lnum = -1;
        log.clear();
        dbg_print_leb_props(&fs, &lp);
        EXPECT_TRUE(logged("(freeable index)")) << log;
        EXPECT_FALSE(logged("dark")) << "index LEBs have no dark or dead column";
    });
}

// Scan entries standing for nodes of the given key, type and length.
struct scan_list {
    // The list links the entries, while `e` owns them and `bytes` owns the nodes they point to.
    // The object has to stay where it is, because the first and last entries point back to `head`.
    list_head head;
    std::vector<std::unique_ptr<ubifs_scan_entry>> e;
    std::vector<std::vector<u8>> bytes;
    scan_list() { list_init(&head); }
    void add(int type, ubifs_key key, int len = 0)
    {
        auto s = std::make_unique<ubifs_scan_entry>();
        s->type = type;
        s->key = key;
        // The default length is right for inode and data nodes. Any other type has to pass its
        // own, or it gets the size of a data node.
        s->len = len ? len : (type == UBIFS_INO_NODE ? UBIFS_INO_NODE_SZ : UBIFS_DATA_NODE_SZ);
        bytes.push_back(node(type, s->len));
        // When `bytes` grows, its inner vectors are moved and keep their heap buffers, so pointers
        // taken earlier stay valid.
        s->node = bytes.back().data();
        list_push_back(&s->list, &head);
        e.push_back(std::move(s));
    }
    // Walks the links and not `e`, which stays in the order of insertion after a sort. The second
    // number is the block for data nodes and the key's hash field for others, which is 0 for inode
    // keys.
    std::vector<std::pair<u32, u32>> order() const
    {
        std::vector<std::pair<u32, u32>> v;
        for (list_head* l = head.next; l != &head; l = l->next) {
            auto* s = container_of(l, &ubifs_scan_entry::list);
            v.push_back({key_inum(&s->key), s->type == UBIFS_DATA_NODE ? key_block(&s->key) : key_hash(&s->key)});
        }
        return v;
    }
};

ubifs_key data_key(u32 inum, u32 block)
{
    ubifs_key k;
    // A fatal assertion would not compile here, as it returns without a value from a function that
    // must return one.
    EXPECT_TRUE(data_key_init(&k, inum, block));
    return k;
}
// The hash is given directly and not worked out from a name, so a case can choose the order of its
// entries.
ubifs_key dent_key(u32 inum, u32 hash)
{
    ubifs_key k;
    dent_key_init_hash(&k, inum, hash);
    return k;
}
ubifs_key ino_key(u32 inum)
{
    ubifs_key k;
    ino_key_init(&k, inum);
    return k;
}

TEST_F(DebugTest, GcSortsAndTheOrderChecks)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        fs.dbg = nullptr;
        // Creates fs.dbg with its check flags clear, which the first check below relies on.
        ASSERT_EQ(dbg_state_create(&fs), 0);

        scan_list data;
        data.add(UBIFS_DATA_NODE, data_key(5, 9));
        data.add(UBIFS_DATA_NODE, data_key(5, 2));
        data.add(UBIFS_DATA_NODE, data_key(3, 7));
        // Unsorted, but the check is off: it passes without looking.
        EXPECT_EQ(dbg_verify_data_order(&fs, &data.head), 0);
        fs.dbg->chk_flags = UBIFS_CHK_GENERAL;
        log.clear();
        // The first pair already fails: same inode, block 9 before block 2. The inode 3 entry,
        // also out of place, is not needed for the refusal.
        EXPECT_EQ(dbg_verify_data_order(&fs, &data.head), -EINVAL);
        EXPECT_TRUE(logged("larger block 9 goes before 2")) << log;
        list_sort(&fs, &data.head, gc_data_order);
        EXPECT_EQ(data.order(), (std::vector<std::pair<u32, u32>>{{3, 7}, {5, 2}, {5, 9}}));
        EXPECT_EQ(dbg_verify_data_order(&fs, &data.head), 0);
        // Appended at the tail, the duplicate lands next to the equal key 5/9. A check that merely
        // looked for falling keys would let it pass.
        data.add(UBIFS_DATA_NODE, data_key(5, 9));
        log.clear();
        EXPECT_EQ(dbg_verify_data_order(&fs, &data.head), -EINVAL);
        EXPECT_TRUE(logged("two data nodes for the same block")) << log;

        scan_list other;
        other.add(UBIFS_DENT_NODE, dent_key(4, 300), UBIFS_DENT_NODE_SZ + 8);
        other.add(UBIFS_INO_NODE, ino_key(9), UBIFS_INO_NODE_SZ);
        other.add(UBIFS_DENT_NODE, dent_key(4, 100), UBIFS_DENT_NODE_SZ + 8);
        // The longer inode node is given the lower number and added last, behind the shorter one,
        // so the sort has to move it to the front.
        other.add(UBIFS_INO_NODE, ino_key(8), UBIFS_INO_NODE_SZ + 64);
        log.clear();
        EXPECT_EQ(dbg_verify_nondata_order(&fs, &other.head), -EINVAL);
        EXPECT_TRUE(logged("non-inode node goes before inode node")) << log;
        EXPECT_TRUE(logged("dumping first node")) << log;
        list_sort(&fs, &other.head, gc_nondata_order);
        // Inode nodes first, the longer one before; then entries by inode number and hash.
        EXPECT_EQ(other.order(), (std::vector<std::pair<u32, u32>>{{8, 0}, {9, 0}, {4, 100}, {4, 300}}));
        EXPECT_EQ(dbg_verify_nondata_order(&fs, &other.head), 0);

        // The inode numbers rise as they should, so nothing but the length of the nodes can cause
        // the refusal.
        scan_list inodes;
        inodes.add(UBIFS_INO_NODE, ino_key(8), UBIFS_INO_NODE_SZ);
        inodes.add(UBIFS_INO_NODE, ino_key(9), UBIFS_INO_NODE_SZ + 8);
        log.clear();
        EXPECT_EQ(dbg_verify_nondata_order(&fs, &inodes.head), -EINVAL);
        EXPECT_TRUE(logged("smaller inode node goes first")) << log;

        scan_list bad;
        // The first entry is a proper data node, so the check has to go on to the second to find
        // the wrong type.
        bad.add(UBIFS_DATA_NODE, data_key(1, 1));
        bad.add(UBIFS_TRUN_NODE, ino_key(1), UBIFS_TRUN_NODE_SZ);
        log.clear();
        EXPECT_EQ(dbg_verify_data_order(&fs, &bad.head), -EINVAL);
        EXPECT_TRUE(logged("bad node type 4")) << log;
        dbg_state_free(&fs);
    });
}

TEST_F(DebugTest, FreeSpaceCheckAroundRemounts)
{
    body([&] {
        ubifs_fs fs{};
        budgeted_fs(fs);
        ASSERT_EQ(dbg_state_create(&fs), 0);
        // Takes the snapshot that the two calls of dbg_verify_space compare against. No check
        // switch is set in this case, so the comparison runs without one.
        dbg_remember_space(&fs);
        // Only the freeable count changed: the same free space.
        fs.freeable_cnt = 3;
        EXPECT_EQ(dbg_verify_space(&fs), 0);
        // Space counted as used changes the free space worked out from the statistics. The failure
        // must then dump both sides, the saved budget and the current figures, so that they can be
        // compared.
        fs.lst.total_used += 8192;
        log.clear();
        EXPECT_EQ(dbg_verify_space(&fs), -EINVAL);
        EXPECT_TRUE(logged("free space changed from")) << log;
        EXPECT_TRUE(logged("saved budgeting info dump")) << log;
        EXPECT_TRUE(logged("current lprops statistics dump")) << log;
        dbg_state_free(&fs);
    });
}

// Opens, reads and writes debugfs files as a user program would.
struct dfs_file {
    // May hold an error pointer if the open failed. Cases test it with IS_ERR before they read or
    // write, and the destructor skips it.
    filp* f;
    dfs_file(dentry* d, int flags)
    {
        path p = {debugfs_internal_mount, d};
        f = dentry_open(&p, flags, current_cred());
    }
    ~dfs_file()
    {
        if (!IS_ERR(f))
            fput(f);
    }
    // Each call starts again at position 0, so a second read through the same open file sees the
    // value as it is then. A failure comes back as text, which a failed comparison prints.
    std::string read()
    {
        char buf[16] = {};
        s64 pos = 0;
        ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    ssize_t write(const std::string& s)
    {
        s64 pos = 0;
        return kernel_write(f, s.data(), s.size(), &pos);
    }
};

TEST_F(DebugTest, CheckSwitchesThroughDebugfs)
{
    body([&] {
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(volume_with(r, {}, 20));
        ubifs_fs& fs = r.fs;
        fs.mount_in_progress = false;
        list_init(&fs.old_buds);
        list_init(&fs.idx_gc);
        ubifs_budget_init(&fs);
        ASSERT_EQ(dbg_state_create(&fs), 0);
        // The common directory has to exist before the one of this file system, which is created
        // inside it. Removal at the end runs the other way round.
        ASSERT_EQ(dbgfs_global_create(), 0);
        ASSERT_EQ(dbgfs_fs_create(&fs), 0);
        // A lookup returns a counted reference, given back with dput at the end of the case.
        dentry* top = debugfs_lookup("ubifs", nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(top));
        dentry* dir = debugfs_lookup(fs.dbg->dfs_dir_name, top);
        ASSERT_FALSE(IS_ERR_OR_NULL(dir)) << fs.dbg->dfs_dir_name;
        EXPECT_EQ(std::string(fs.dbg->dfs_dir_name), "ubi" + std::to_string(fs.vol_info.ubi_num) + "_0");
        {
            // The block closes the file before the debugfs entries are removed.
            dfs_file chk(fs.dbg->dfs_chk_index, O_RDWR);
            ASSERT_FALSE(IS_ERR(chk.f));
            EXPECT_EQ(chk.read(), "0\n");
            // The first byte decides, whatever follows.
            EXPECT_EQ(chk.write("1abc"), 4);
            EXPECT_TRUE(dbg_is_chk_index(&fs));
            EXPECT_EQ(chk.read(), "1\n");
            EXPECT_EQ(chk.write("2"), -EINVAL);
            EXPECT_TRUE(dbg_is_chk_index(&fs)) << "a refused write leaves the knob";
            EXPECT_EQ(chk.write("0\n"), 2);
            EXPECT_FALSE(dbg_is_chk_index(&fs));
        }
        {
            // The global switch turns a check on for every file system.
            dentry* gd = debugfs_lookup("chk_general", top);
            ASSERT_FALSE(IS_ERR_OR_NULL(gd));
            dfs_file g(gd, O_RDWR);
            // The open file keeps its own reference to the dentry, so the one from the lookup can
            // go at once, before an assertion can leave the block.
            dput(gd);
            ASSERT_FALSE(IS_ERR(g.f));
            EXPECT_EQ(g.write("1"), 1);
            // The file system's own flag was not touched, so this result comes from the global
            // switch alone.
            EXPECT_TRUE(dbg_is_chk_gen(&fs));
            EXPECT_EQ(g.read(), "1\n");
            EXPECT_EQ(g.write("0"), 1);
            EXPECT_FALSE(dbg_is_chk_gen(&fs));
            EXPECT_EQ(ubifs_debug_globals, 0);
        }
        {
            // ro_error refuses every later LEB write.
            dfs_file ro(fs.dbg->dfs_ro_error, O_RDWR);
            std::vector<u8> buf(64, 0x11);
            EXPECT_EQ(ro.write("1"), 1);
            EXPECT_EQ(ubifs_write_leb(&fs, 3, buf.data(), 0, 64), -EROFS);
            EXPECT_EQ(ro.read(), "1\n");
            EXPECT_EQ(ro.write("0"), 1);
            // The same range is written again after the switch is cleared. Success shows that the
            // refusal came from the switch and not from the arguments.
            EXPECT_EQ(ubifs_write_leb(&fs, 3, buf.data(), 0, 64), 0) << log;
        }
        {
            dfs_file budg(fs.dbg->dfs_dump_budg, O_WRONLY);
            log.clear();
            // The file is a trigger: the byte written does not matter, and the dump goes to the
            // log.
            EXPECT_EQ(budg.write("x"), 1);
            EXPECT_TRUE(logged("Budgeting info:")) << log;
        }
        dput(dir);
        dput(top);
        // The files lead to state held in fs.dbg, so they are removed before that state is freed.
        dbgfs_fs_remove(&fs);
        dbgfs_global_remove();
        dbg_state_free(&fs);
    });
}

// Power-cut emulation over a NAND volume: the first cut tears that write at a random point
// of a maximal write unit and marks the file system; nothing after it reaches the volume.
TEST_F(DebugTest, PowerCutEmulation)
{
    body([&] {
        sim_nand* s = nand();
        ubi_num = attach(s->mtd());
        ASSERT_GE(ubi_num, 0) << log;
        ASSERT_EQ(mkvol("fs", 17LL * leb_size()), 0) << log;
        fs_record r;
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0));
        ubifs_fs& fs = r.fs;
        fs.mount_in_progress = false;
        // The emulation tells what kind of write it sees from the LEB number, so the areas need
        // their bounds. LEB 1 lies in the master area, and the LEB 9 used later lies past all of
        // these.
        fs.log_last_lnum = 4;
        fs.lpt_first = fs.lpt_last = 5;
        fs.orph_first = fs.orph_last = 6;
        fs.ihead_lnum = 7;
        ASSERT_EQ(dbg_state_create(&fs), 0);
        fs.dbg->chk_flags = UBIFS_TST_RCVRY;
        // No delay chosen: the cut may come at any call. The generator is seeded here, so
        // every run draws the same.
        fs.dbg->power_cut_calls = 1;
        prandom_seed(0x5EED);

        // Three pages give the cut more than one place to fall. The pattern stays between 0 and
        // 250, so no byte of it looks like erased flash.
        const int len = 3 * PAGE;
        std::vector<u8> orig(static_cast<size_t>(len));
        for (int i = 0; i < len; i++)
            orig[size_t(i)] = u8(i % 251);
        std::vector<u8> buf;
        int err = 0, tries = 0;
        // A master LEB write is cut 1 time in 20.
        do {
            // A NAND page cannot be written twice without an erase, so each try starts on an
            // unmapped LEB.
            ASSERT_EQ(ubi_leb_unmap(fs.ubi_desc, 1), 0);
            // A torn write corrupts the caller's buffer as well. A fresh copy makes any later
            // difference from `orig` the work of the last write.
            buf = orig;
            err = ubifs_write_leb(&fs, 1, buf.data(), 0, len);
        } while (err == 0 && ++tries < 5000);
        // At 1 in 20, five thousand writes without a cut are practically impossible, so the limit
        // just keeps a broken emulation from looping for good.
        ASSERT_EQ(err, -EROFS) << "no cut in " << tries << " writes";
        EXPECT_TRUE(dbg_is_power_cut(&fs));
        EXPECT_TRUE(logged("failing in master LEB 1")) << log;
        EXPECT_TRUE(logged("========== Power cut emulated ==========")) << log;

        std::vector<u8> got(size_t(fs.leb_size));
        ASSERT_EQ(ubifs_read_leb(&fs, 1, got.data(), 0, fs.leb_size, true), 0);
        // The write ends at a maximal-write boundary (or the length); the torn part is the
        // caller's buffer as corrupted, and the rest of the LEB stays erased.
        int from = 0;
        // Finds the first byte the cut changed, which shows the unit that was torn.
        while (from < len && buf[size_t(from)] == orig[size_t(from)])
            from++;
        // Rounds up to the end of the unit holding `from`. With units of 2048, a change at 3000
        // gives (1 + 1) * 2048 = 4096. If nothing visibly changed, `from` equals `len` and so does
        // `to`.
        int to = std::min(len, (from / fs.max_write_size + 1) * fs.max_write_size);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + to, got.begin())) << "from " << from << " to " << to;
        EXPECT_TRUE(std::all_of(got.begin() + to, got.end(), [](u8 c) { return c == 0xFF; }));
        EXPECT_TRUE(std::equal(buf.begin() + to, buf.end(), orig.begin() + to)) << "only the torn unit changes";
        EXPECT_TRUE(logged("actually write " + std::to_string(to) + " bytes to LEB 1:0")) << log;

        // After the cut every emulated operation fails without touching the volume.
        std::vector<u8> page(size_t(PAGE), 0x22);
        EXPECT_EQ(dbg_emul_leb_write(&fs, 9, page.data(), 0, PAGE), -EROFS);
        // LEB 9 was never written, so if it were mapped now, the refused write would have reached
        // the volume.
        EXPECT_EQ(ubi_is_mapped(fs.ubi_desc, 9), 0);
        EXPECT_EQ(dbg_emul_leb_map(&fs, 9), -EROFS);
        EXPECT_EQ(ubi_is_mapped(fs.ubi_desc, 9), 0);
        EXPECT_EQ(dbg_emul_leb_change(&fs, 1, page.data(), PAGE), -EROFS);
        EXPECT_EQ(dbg_emul_leb_unmap(&fs, 1), -EROFS);
        // The torn write left LEB 1 mapped, and it must still be so after the refused change and
        // unmap.
        EXPECT_EQ(ubi_is_mapped(fs.ubi_desc, 1), 1);
        dbg_state_free(&fs);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
