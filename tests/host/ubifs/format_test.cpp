// The on-flash format: keys and their order, the name hashes, padding, the node checker over
// mutated nodes, the classification of scan positions, and dumps that never read past the
// bytes they are given.
#include "ubifs_fixture.h"

#include <varnu/crc32.h>

namespace varnu::ubifstest {
namespace {

using FormatTest = UbifsTest;

// A record with the RAM flash's geometry and no volume: the checker reads nothing.
void plain_fs(ubifs_fs& fs, int min_io = 8)
{
    fs.leb_size = UbifsTest::RAM_LEB;
    fs.leb_cnt = 24;
    fs.min_io_size = min_io;
    fs.key_bytes = UBIFS_SK_LEN;
    fs.fanout = UBIFS_DEFAULT_FANOUT;
    ubifs_init_ranges(&fs, true);
}

void seal(std::vector<u8>& n)
{
    auto* ch = reinterpret_cast<ubifs_ch*>(n.data());
    u32 len = le32_to_cpu(ch->len);
    ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, n.data() + 8, len - 8));
}

std::vector<u8> node(int type, int len, size_t room = 0)
{
    std::vector<u8> n(std::max(size_t(len), room), 0);
    auto* ch = reinterpret_cast<ubifs_ch*>(n.data());
    ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    ch->len = cpu_to_le32(u32(len));
    ch->node_type = u8(type);
    ch->sqnum = cpu_to_le64(7);
    seal(n);
    return n;
}

TEST_F(FormatTest, KeysPackOrderAndPrint)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        ubifs_key ino, d0, d9, dent, xent, trun;
        ino_key_init(&ino, 65);
        ASSERT_TRUE(data_key_init(&d0, 65, 0));
        ASSERT_TRUE(data_key_init(&d9, 65, 9));
        dent_key_init_hash(&dent, 65, 0x1234);
        xent_key_init_hash(&xent, 65, 0x12);
        trun_key_init(&trun, 65);
        // Keys of one inode: inode, data by block, entries, extended-attribute entries.
        const ubifs_key* order[] = {&ino, &d0, &d9, &dent, &xent};
        for (size_t i = 0; i + 1 < std::size(order); i++)
            EXPECT_LT(keys_cmp(order[i], order[i + 1]), 0) << i;
        ubifs_key other;
        ino_key_init(&other, 66);
        EXPECT_LT(keys_cmp(&xent, &other), 0);
        EXPECT_EQ(key_block(&d9), 9u);
        EXPECT_EQ(key_type(&xent), UBIFS_XENT_KEY);
        EXPECT_FALSE(key_type_valid(&trun));

        ubifs_key big;
        EXPECT_TRUE(data_key_init(&big, 1, 0x1FFFFFFF));
        EXPECT_FALSE(data_key_init(&big, 1, 0x20000000));

        // Flash form: two little-endian words, then zeros to the leaf's 16 bytes.
        u8 area[16];
        memset(area, 0xAA, sizeof(area));
        key_write(&dent, area);
        const u8 want[16] = {65, 0, 0, 0, 0x34, 0x12, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(area, want, 16), 0);
        ubifs_key back;
        key_read(area, &back);
        EXPECT_TRUE(keys_eq(&back, &dent));

        struct { const ubifs_key* key; const char* text; } texts[] = {
            {&ino, "(65, inode)"}, {&d9, "(65, data, 9)"}, {&dent, "(65, direntry, 0x001234)"},
            {&xent, "(65, xentry, 0x000012)"}, {&trun, "(65, truncate)"},
        };
        char buf[48];
        for (auto& t : texts)
            EXPECT_STREQ(dbg_key_text(&fs, t.key, buf, sizeof(buf)), t.text);
        fs.key_format = 1;
        EXPECT_STREQ(dbg_key_text(&fs, &ino, buf, sizeof(buf)), "bad key format 1");
    });
}

TEST_F(FormatTest, NameHashes)
{
    struct { const char* name; int len; u32 r5; u32 test; } cases[] = {
        {"", 0, 3, 3},
        // The test hash keeps the first four bytes, the first as the most significant.
        {"abcd", 4, 0, 0x01626364},
        {"abcdefg", 7, 0, 0x01626364},
        {"\x01", 1, 0, 0x01000000},
        {"\0\0\0\x01", 4, 0, 3 + 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        u32 r5 = ubifs_name_hash_r5(c.name, c.len);
        EXPECT_GE(r5, 3u);
        EXPECT_LE(r5, UBIFS_S_KEY_HASH_MASK);
        if (c.r5)
            EXPECT_EQ(r5, c.r5);
        EXPECT_EQ(ubifs_name_hash_test(c.name, c.len), c.test);
    }
    // R5 by hand for "a" (0x61): (0x610 + 6) * 11.
    EXPECT_EQ(ubifs_name_hash_r5("a", 1), (0x610u + 6u) * 11u);
    // A byte above 0x7F counts as negative: 0xF0 is -16, so (-256 + -1) * 11, masked.
    EXPECT_EQ(ubifs_name_hash_r5("\xf0", 1), (u32(-257) * 11u) & UBIFS_S_KEY_HASH_MASK);
}

TEST_F(FormatTest, PaddingBytesOrNode)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        std::vector<u8> buf(64, 0x11);
        ubifs_fill_padding(&fs, buf.data(), 27);
        EXPECT_EQ(std::count(buf.begin(), buf.begin() + 27, UBIFS_PADDING_BYTE), 27);
        EXPECT_EQ(buf[27], 0x11);

        for (int pad : {28, 40}) {
            std::fill(buf.begin(), buf.end(), 0x11);
            ubifs_fill_padding(&fs, buf.data(), pad);
            auto* pn = reinterpret_cast<ubifs_pad_node*>(buf.data());
            EXPECT_EQ(le32_to_cpu(pn->ch.magic), UBIFS_NODE_MAGIC);
            EXPECT_EQ(pn->ch.node_type, UBIFS_PAD_NODE);
            EXPECT_EQ(le64_to_cpu(pn->ch.sqnum), 0u);
            EXPECT_EQ(int(le32_to_cpu(pn->pad_len)), pad - 28);
            EXPECT_EQ(ubifs_verify_node(&fs, buf.data(), 3, 0, true, true), 0);
            EXPECT_EQ(std::count(buf.begin() + 28, buf.begin() + pad, 0), pad - 28);
            EXPECT_EQ(buf[size_t(pad)], 0x11);
        }
    });
}

TEST_F(FormatTest, SealGivesSequenceAndGroup)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs, 64);
        fs.last_sqnum = 41;
        std::vector<u8> n(128, 0x11);
        ubifs_seal_node(&fs, n.data(), UBIFS_CS_NODE_SZ, true);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ch*>(n.data())->sqnum), 42u);
        EXPECT_EQ(ubifs_verify_node(&fs, n.data(), 3, 0, true, true), -EINVAL);  // the fill byte is no node type
        n[20] = UBIFS_CS_NODE;
        ubifs_seal_node(&fs, n.data(), UBIFS_CS_NODE_SZ, true);
        EXPECT_EQ(ubifs_verify_node(&fs, n.data(), 3, 0, true, true), 0);
        // 32 bytes, then a padding node over the 32 bytes up to the unit's end.
        auto* pn = reinterpret_cast<ubifs_pad_node*>(n.data() + 32);
        EXPECT_EQ(pn->ch.node_type, UBIFS_PAD_NODE);
        EXPECT_EQ(le32_to_cpu(pn->pad_len), 4u);
        EXPECT_EQ(n[64], 0x11);
        // With a unit of 48 the 16-byte gap is padding bytes.
        fs.min_io_size = 48;
        std::fill(n.begin(), n.end(), 0x11);
        n[20] = UBIFS_CS_NODE;
        ubifs_seal_node(&fs, n.data(), UBIFS_CS_NODE_SZ, true);
        EXPECT_EQ(std::count(n.begin() + 32, n.begin() + 48, UBIFS_PADDING_BYTE), 16);
        EXPECT_EQ(n[48], 0x11);

        ubifs_seal_group_node(&fs, n.data(), UBIFS_CS_NODE_SZ, false);
        EXPECT_EQ(n[21], UBIFS_IN_NODE_GROUP);
        ubifs_seal_group_node(&fs, n.data(), UBIFS_CS_NODE_SZ, true);
        EXPECT_EQ(n[21], UBIFS_LAST_OF_NODE_GROUP);
        EXPECT_EQ(ubifs_verify_node(&fs, n.data(), 3, 0, true, true), 0);
    });
}

TEST_F(FormatTest, SequenceNumberWatermarks)
{
    struct { u64 before; bool warn; bool overflow; } cases[] = {
        {SQNUM_WARN_WATERMARK - 2, false, false},
        {SQNUM_WARN_WATERMARK - 1, true, false},
        {SQNUM_WATERMARK - 2, true, false},
        {SQNUM_WATERMARK - 1, true, true},
    };
    body([&] {
        for (auto& c : cases) {
            SCOPED_TRACE(c.before);
            ubifs_fs fs{};
            plain_fs(fs);
            fs.last_sqnum = c.before;
            log.clear();
            EXPECT_EQ(ubifs_take_sqnum(&fs), c.before + 1);
            EXPECT_EQ(logged("running out of sequence numbers, end of life soon"), c.warn) << log;
            EXPECT_EQ(logged("sequence number overflow"), c.overflow);
            EXPECT_EQ(fs.ro_error, c.overflow);
            EXPECT_EQ(logged("switched to read-only mode, error -22"), c.overflow);
        }
    });
}

// A node's length at the edges of its type's range.
TEST_F(FormatTest, CheckerLengthsTypesMagicCrc)
{
    struct Case {
        int type;
        int len;
        int result;
    };
    const Case cases[] = {
        {UBIFS_INO_NODE, 160, 0},       {UBIFS_INO_NODE, 159, -EINVAL}, {UBIFS_INO_NODE, 4256, 0},
        {UBIFS_INO_NODE, 4257, -EINVAL}, {UBIFS_DATA_NODE, 48, 0},      {UBIFS_DATA_NODE, 4145, -EINVAL},
        {UBIFS_DENT_NODE, 312, 0},      {UBIFS_DENT_NODE, 313, -EINVAL}, {UBIFS_XENT_NODE, 55, -EINVAL},
        {UBIFS_TRUN_NODE, 56, 0},       {UBIFS_TRUN_NODE, 64, -EINVAL}, {UBIFS_PAD_NODE, 29, -EINVAL},
        {UBIFS_MST_NODE, 512, 0},       {UBIFS_MST_NODE, 511, -EINVAL}, {UBIFS_REF_NODE, 64, 0},
        {UBIFS_CS_NODE, 32, 0},         {UBIFS_ORPH_NODE, 39, -EINVAL}, {UBIFS_ORPH_NODE, 40, 0},
        {UBIFS_AUTH_NODE, 88, 0},       {UBIFS_AUTH_NODE, 89, -EINVAL}, {UBIFS_SIG_NODE, 64, 0},
        // 28 + 8 x 20 once the fanout is known.
        {UBIFS_IDX_NODE, 48, 0},        {UBIFS_IDX_NODE, 188, 0},       {UBIFS_IDX_NODE, 189, -EINVAL},
        {UBIFS_IDX_NODE, 47, -EINVAL},  {14, 64, -EINVAL},              {255, 64, -EINVAL},
    };
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
            std::vector<u8> n = node(c.type, c.len);
            log.clear();
            EXPECT_EQ(ubifs_verify_node(&fs, n.data(), 5, 8, false, true), c.result);
            if (c.result && c.type < 14)
                EXPECT_TRUE(logged("bad node length " + std::to_string(c.len))) << log;
            if (c.type >= 14)
                EXPECT_TRUE(logged("bad node type " + std::to_string(c.type))) << log;
            if (c.result)
                EXPECT_TRUE(logged("bad node at LEB 5:8")) << log;
        }

        // Before the superblock is read an index node may be as long as the LEB allows.
        ubifs_init_ranges(&fs, false);
        std::vector<u8> idx = node(UBIFS_IDX_NODE, 4000);
        EXPECT_EQ(ubifs_verify_node(&fs, idx.data(), 5, 0, true, true), 0);

        // Past the LEB's end.
        std::vector<u8> ino = node(UBIFS_INO_NODE, 200);
        EXPECT_EQ(ubifs_verify_node(&fs, ino.data(), 5, fs.leb_size - 192, true, true), -EINVAL);

        std::vector<u8> m = node(UBIFS_MST_NODE, 512);
        m[0] ^= 1;
        log.clear();
        EXPECT_EQ(ubifs_verify_node(&fs, m.data(), 1, 0, false, true), -EUCLEAN);
        EXPECT_TRUE(logged("bad magic 0x6101830, expected 0x6101831")) << log;
        m[0] ^= 1;
        m[300] ^= 0x80;
        log.clear();
        EXPECT_EQ(ubifs_verify_node(&fs, m.data(), 1, 0, false, true), -EUCLEAN);
        EXPECT_TRUE(logged("bad CRC: calculated")) << log;
        // Quiet: the same code, not a word.
        log.clear();
        EXPECT_EQ(ubifs_verify_node(&fs, m.data(), 1, 0, true, true), -EUCLEAN);
        EXPECT_EQ(log, "");
    });
}

TEST_F(FormatTest, DataCrcSkippedOnlyAfterMountUnlessForced)
{
    struct { bool mounting; bool remounting; bool force; int result; } cases[] = {
        {false, false, false, 0}, {true, false, false, -EUCLEAN}, {false, true, false, -EUCLEAN},
        {false, false, true, -EUCLEAN},
    };
    body([&] {
        for (auto& c : cases) {
            ubifs_fs fs{};
            plain_fs(fs);
            fs.skip_data_crc = true;
            fs.mount_in_progress = c.mounting;
            fs.remounting_rw = c.remounting;
            std::vector<u8> d = node(UBIFS_DATA_NODE, 100);
            d[60] ^= 1;
            EXPECT_EQ(ubifs_verify_node(&fs, d.data(), 7, 0, true, c.force), c.result);
            // Other node types are always checked.
            std::vector<u8> i = node(UBIFS_INO_NODE, 160);
            i[60] ^= 1;
            EXPECT_EQ(ubifs_verify_node(&fs, i.data(), 7, 0, true, c.force), -EUCLEAN);
        }
    });
}

TEST_F(FormatTest, TruncatedDataNodeDumpStaysInsideTheLeb)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        // A data node 200 bytes before the LEB's end that claims 4000 bytes: only the 200
        // bytes there are may be shown. The buffer holds exactly them (ASan would catch more).
        int offs = fs.leb_size - 200;
        std::vector<u8> leb_end = node(UBIFS_DATA_NODE, 200);
        reinterpret_cast<ubifs_ch*>(leb_end.data())->len = cpu_to_le32(4000);
        log.clear();
        EXPECT_EQ(ubifs_verify_node(&fs, leb_end.data(), 7, offs, false, true), -EINVAL);
        EXPECT_TRUE(logged("truncated data node length      200")) << log;
        EXPECT_TRUE(logged("prevent out-of-bounds memory access"));

        std::vector<u8> huge = node(UBIFS_DATA_NODE, 48, 8192);
        reinterpret_cast<ubifs_ch*>(huge.data())->len = cpu_to_le32(9000);
        log.clear();
        EXPECT_EQ(ubifs_verify_node(&fs, huge.data(), 7, 0, false, true), -EINVAL);
        EXPECT_TRUE(logged("truncated data node length      4144")) << log;
    });
}

// A dump of a corrupt node reads only the bytes it is given, whatever the node's fields say.
TEST_F(FormatTest, DumpsAreBoundedByTheirBuffer)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        // Each buffer is exactly as long as what is handed over, so a read past it is caught.
        std::vector<u8> dent = node(UBIFS_DENT_NODE, 60);
        reinterpret_cast<ubifs_dent_node*>(dent.data())->nlen = cpu_to_le16(200);
        reinterpret_cast<ubifs_ch*>(dent.data())->len = cpu_to_le32(300);
        log.clear();
        dbg_print_node(&fs, dent.data(), int(dent.size()));
        EXPECT_TRUE(logged("bad name length, not printing")) << log;

        std::vector<u8> big_nlen = node(UBIFS_DENT_NODE, 312);
        reinterpret_cast<ubifs_dent_node*>(big_nlen.data())->nlen = cpu_to_le16(300);
        log.clear();
        dbg_print_node(&fs, big_nlen.data(), int(big_nlen.size()));
        EXPECT_TRUE(logged("bad name length, not printing")) << log;

        std::vector<u8> idx = node(UBIFS_IDX_NODE, 48);
        reinterpret_cast<ubifs_idx_node*>(idx.data())->child_cnt = cpu_to_le16(60000);
        reinterpret_cast<ubifs_ch*>(idx.data())->len = cpu_to_le32(100000);
        log.clear();
        dbg_print_node(&fs, idx.data(), int(idx.size()));
        EXPECT_TRUE(logged("child_cnt      60000")) << log;
        EXPECT_TRUE(logged("0: LEB 0:0 len 0"));
        EXPECT_FALSE(logged("1: LEB"));

        std::vector<u8> small = node(UBIFS_MST_NODE, 24);
        reinterpret_cast<ubifs_ch*>(small.data())->len = cpu_to_le32(5);
        dbg_print_node(&fs, small.data(), int(small.size()));
        dbg_print_node(&fs, small.data(), 10);
        EXPECT_TRUE(logged("too short for a header"));
    });
}

TEST_F(FormatTest, ClassifyScanPositions)
{
    body([&] {
        ubifs_fs fs{};
        plain_fs(fs);
        std::vector<u8> b(256, 0xFF);
        EXPECT_EQ(ubifs_classify_node(&fs, b.data(), 256, 5, 0, true), SCAN_EMPTY);

        // 16 padding bytes before a node are skipped; 12 are garbage.
        std::fill(b.begin(), b.begin() + 16, UBIFS_PADDING_BYTE);
        EXPECT_EQ(ubifs_classify_node(&fs, b.data(), 256, 5, 0, true), 16);
        std::fill(b.begin() + 12, b.begin() + 16, 0);
        EXPECT_EQ(ubifs_classify_node(&fs, b.data(), 256, 5, 0, true), SCAN_GARBAGE);

        std::vector<u8> pad(64, 0);
        ubifs_fill_padding(&fs, pad.data(), 64);
        EXPECT_EQ(ubifs_classify_node(&fs, pad.data(), 64, 5, 0, true), 64);
        // Its zeros running past the LEB's end.
        log.clear();
        EXPECT_EQ(ubifs_classify_node(&fs, pad.data(), 64, 5, fs.leb_size - 32, false), SCAN_BAD_PADDING);
        EXPECT_TRUE(logged("bad pad node at LEB 5:" + std::to_string(fs.leb_size - 32))) << log;
        // A length that leaves the next position unaligned.
        reinterpret_cast<ubifs_pad_node*>(pad.data())->pad_len = cpu_to_le32(33);
        seal(pad);
        log.clear();
        EXPECT_EQ(ubifs_classify_node(&fs, pad.data(), 64, 5, 0, false), SCAN_BAD_PADDING);
        EXPECT_TRUE(logged("bad padding length 0 - 61")) << log;
        reinterpret_cast<ubifs_pad_node*>(pad.data())->pad_len = cpu_to_le32(0x80000000);
        seal(pad);
        EXPECT_EQ(ubifs_classify_node(&fs, pad.data(), 64, 5, 0, true), SCAN_BAD_PADDING);

        std::vector<u8> ino = node(UBIFS_INO_NODE, 160);
        EXPECT_EQ(ubifs_classify_node(&fs, ino.data(), 160, 5, 0, true), SCAN_NODE);
        EXPECT_EQ(ubifs_classify_node(&fs, ino.data(), 20, 5, 0, true), SCAN_GARBAGE);
        // Only the first 32 bytes held (a commit-start node's worth, as the log's first read
        // holds): the header's 160 bytes are neither checked nor dumped past them.
        std::vector<u8> head(ino.begin(), ino.begin() + UBIFS_CS_NODE_SZ);
        for (bool quiet : {true, false}) {
            log.clear();
            EXPECT_EQ(ubifs_classify_node(&fs, head.data(), int(head.size()), 5, 0, quiet), SCAN_CORRUPT_NODE);
            EXPECT_EQ(logged("bad node length 160 at LEB 5:0, 32 bytes held"), !quiet) << log;
        }
        ino[100] ^= 4;
        EXPECT_EQ(ubifs_classify_node(&fs, ino.data(), 160, 5, 0, true), SCAN_CORRUPT_NODE);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
