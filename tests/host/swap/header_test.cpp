// The swap header and what swapon builds from it: the checks of the first page (each
// refusal with its message), headers of the other byte order, bad pages in the map, and the
// extents of a swap file mapped block by block.
#include <cstring>

#include <varnu/byteorder.h>
#include <varnu/errno.h>

#include "swap_fixture.h"

namespace varnu::swaptest {
namespace {

struct header_page {
    swap_header h;

    header_page(u32 version, u32 last_page, std::vector<u32> bad = {}, bool swapped = false)
    {
        memset(&h, 0, sizeof(h));
        memcpy(h.magic, "SWAPSPACE2", 10);
        auto word = [swapped](u32 v) { return swapped ? swab32(v) : v; };
        h.version = word(version);
        h.last_page = word(last_page);
        h.nr_badpages = word(u32(bad.size()));
        for (size_t i = 0; i < bad.size() && i < MAX_SWAP_BADPAGES; i++)
            h.badpages[i] = word(bad[i]);
    }
};

TEST_F(SwapTest, read_swap_header_accepts_or_refuses_with_its_message)
{
    struct {
        const char* name;
        u32 version;
        u32 last_page;
        u32 nr_bad;
        bool swapped;
        bool no_magic;
        s64 file_size;
        bool regular;
        unsigned long want_slots;
        const char* message;
    } cases[] = {
        {"plain", 1, 1023, 0, false, false, 4 << 20, false, 1024, nullptr},
        {"other byte order", 1, 1023, 3, true, false, 4 << 20, false, 1024, nullptr},
        {"unknown size", 1, 99, 0, false, false, 0, false, 100, nullptr},
        {"no signature", 1, 1023, 0, false, true, 4 << 20, false, 0, "Unable to find swap-space signature\n"},
        {"version 2", 2, 1023, 0, false, false, 4 << 20, false, 0, "Unable to handle swap header version 2\n"},
        {"empty", 1, 0, 0, false, false, 4 << 20, false, 0, "Empty swap-file\n"},
        {"oversized", 1, 0x1800000, 0, false, false, 0, false, 0x1000000,
         "Truncating oversized swap area, only using 67108864k out of 100663296k\n"},
        {"shorter than the header says", 1, 1023, 0, false, false, 1 << 20, false, 0,
         "Swap area shorter than signature indicates\n"},
        {"bad page in a regular file", 1, 255, 1, false, false, 1 << 20, true, 0, nullptr},
        {"too many bad pages", 1, 1023, 638, false, false, 4 << 20, false, 0, nullptr},
        {"too many bad pages, other byte order", 1, 1023, 638, true, false, 4 << 20, false, 0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> bad;
        for (u32 i = 0; i < c.nr_bad; i++)
            bad.push_back(10 + i);
        header_page hp(c.version, c.last_page, bad, c.swapped);
        if (c.nr_bad > MAX_SWAP_BADPAGES)
            hp.h.nr_badpages = c.swapped ? swab32(c.nr_bad) : c.nr_bad;
        if (c.no_magic)
            hp.h.magic[0] = 'X';
        log.clear();
        swap_info si{};
        EXPECT_EQ(read_swap_header(&si, &hp.h, c.file_size, c.regular), c.want_slots);
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        if (c.want_slots) {
            EXPECT_EQ(si.highest_bit, c.want_slots - 1);
            EXPECT_EQ(si.lowest_bit, 1u);
            EXPECT_EQ(hp.h.version, 1u) << "brought to this machine's byte order";
            for (u32 i = 0; i < c.nr_bad; i++)
                EXPECT_EQ(hp.h.badpages[i], 10 + i);
        }
    }
}

// A record over a block device of `maxpages` slots, as swapon has it just before the map is
// built (the swap file's inode is a block device's).
struct blockdev_area {
    inode in{};
    address_space as{};
    filp file{};
    swap_info si{};
    unsigned char* map = nullptr;

    explicit blockdev_area(unsigned long maxpages)
    {
        in.i_mode = S_IFBLK;
        in.i_mapping = &as;
        as.host = &in;
        file.f_mapping = &as;
        file.f_inode = &in;
        si.swap_file = &file;
        si.extent_tree = RB_ROOT;
        map = static_cast<unsigned char*>(vzalloc(maxpages));
    }
    ~blockdev_area()
    {
        destroy_swap_extents(&si);
        vfree(map);
    }
};

TEST_F(SwapTest, bad_pages_are_marked_and_never_counted_usable)
{
    header_page hp(1, 1023, {5, 300, 1000}, true);
    swap_info scratch{};
    unsigned long maxpages = read_swap_header(&scratch, &hp.h, 4 << 20, false);
    ASSERT_EQ(maxpages, 1024u);
    blockdev_area a(maxpages);
    s64 span = 0;
    EXPECT_EQ(setup_swap_map_and_extents(&a.si, &hp.h, a.map, maxpages, &span), 1);
    EXPECT_EQ(a.si.max, 1024u);
    EXPECT_EQ(a.si.pages, 1020u) << "header and three bad pages excluded";
    EXPECT_EQ(span, 1020);
    for (unsigned long bad : {0ul, 5ul, 300ul, 1000ul})
        EXPECT_EQ(a.map[bad], SWAP_MAP_BAD) << bad;
    EXPECT_EQ(a.map[6], 0);
}

TEST_F(SwapTest, bad_page_entries_out_of_range_and_areas_without_good_pages_are_refused)
{
    struct {
        const char* name;
        u32 last_page;
        std::vector<u32> bad;
        int want;
        const char* message;
    } cases[] = {
        {"bad page 0", 100, {0}, -EINVAL, nullptr},
        {"bad page past the last page", 100, {101}, -EINVAL, nullptr},
        {"only the header and a bad page", 1, {1}, -EINVAL, "Empty swap-file\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        header_page hp(1, c.last_page, c.bad);
        swap_info scratch{};
        unsigned long maxpages = read_swap_header(&scratch, &hp.h, 0, false);
        ASSERT_EQ(maxpages, c.last_page + 1ul);
        blockdev_area a(maxpages);
        log.clear();
        s64 span = 0;
        EXPECT_EQ(setup_swap_map_and_extents(&a.si, &hp.h, a.map, maxpages, &span), c.want);
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// ---- swap files mapped by block ----

// A file of 1024-byte blocks whose block i lies at device block map[i] (0: a hole).
std::vector<u32>* block_map;
u32 map_block(address_space*, u32 block) { return block < block_map->size() ? (*block_map)[block] : 0; }
const address_space_operations mapped_aops = {.bmap = map_block};

struct mapped_file {
    inode in{};
    address_space as{};
    filp file{};
    swap_info si{};
    std::vector<u32> blocks;

    mapped_file(std::vector<u32> b, u32 max) : blocks(std::move(b))
    {
        block_map = &blocks;
        in.i_mode = S_IFREG;
        in.i_blkbits = 10;
        in.i_size = s64(blocks.size()) << 10;
        in.i_mapping = &as;
        as.host = &in;
        as.a_ops = &mapped_aops;
        file.f_mapping = &as;
        file.f_inode = &in;
        si.swap_file = &file;
        si.extent_tree = RB_ROOT;
        si.max = max;
    }
    ~mapped_file()
    {
        destroy_swap_extents(&si);
        block_map = nullptr;
    }
    unsigned extents()
    {
        unsigned n = 0;
        for (rb_node* r = rb_first(&si.extent_tree); r; r = rb_next(r))
            n++;
        return n;
    }
};

std::vector<u32> contiguous(u32 first, u32 n)
{
    std::vector<u32> v;
    for (u32 i = 0; i < n; i++)
        v.push_back(first + i);
    return v;
}

TEST_F(SwapTest, a_contiguous_aligned_file_is_one_extent)
{
    mapped_file f(contiguous(400, 40), 10);  // 10 pages of 4 blocks at device page 100
    s64 span = 0;
    EXPECT_EQ(generic_swapfile_activate(&f.si, &f.file, &span), 1);
    EXPECT_EQ(f.extents(), 1u);
    EXPECT_EQ(f.si.max, 10u);
    EXPECT_EQ(f.si.pages, 9u);
    EXPECT_EQ(span, 9) << "the header page's block is not counted";
    swap_extent* se = rb_entry(rb_first(&f.si.extent_tree), &swap_extent::rb_node);
    EXPECT_EQ(se->start_block, 100u);
    EXPECT_EQ(se->nr_pages, 10u);
}

TEST_F(SwapTest, unaligned_runs_are_skipped_block_by_block_and_holes_refused)
{
    // Two blocks out of step, then aligned pages at device page 200 and 300.
    std::vector<u32> blocks = {401, 402};
    for (u32 b : contiguous(800, 4))
        blocks.push_back(b);
    for (u32 b : contiguous(1200, 4))
        blocks.push_back(b);
    {
        mapped_file f(blocks, 100);
        s64 span = 0;
        EXPECT_EQ(generic_swapfile_activate(&f.si, &f.file, &span), 2);
        EXPECT_EQ(f.si.max, 2u);
        EXPECT_EQ(f.extents(), 2u);
        swap_extent* first = rb_entry(rb_first(&f.si.extent_tree), &swap_extent::rb_node);
        EXPECT_EQ(first->start_block, 200u);
    }
    {
        std::vector<u32> holed = contiguous(400, 8);
        holed[5] = 0;
        mapped_file f(holed, 100);
        s64 span = 0;
        log.clear();
        EXPECT_EQ(generic_swapfile_activate(&f.si, &f.file, &span), -EINVAL);
        EXPECT_NE(log.find("swapon: swapfile has holes\n"), std::string::npos);
    }
}

TEST_F(SwapTest, extents_grow_while_the_device_run_continues)
{
    swap_info si{};
    si.extent_tree = RB_ROOT;
    EXPECT_EQ(add_swap_extent(&si, 0, 4, 50), 1);
    EXPECT_EQ(add_swap_extent(&si, 4, 2, 54), 0) << "continues the last extent";
    EXPECT_EQ(add_swap_extent(&si, 6, 3, 90), 1);
    page pg{};
    block_device bdev_marker;
    si.bdev = &bdev_marker;
    si.flags = SWP_USED;
    swap_areas[0] = &si;
    nr_swapfiles = 1;
    struct {
        unsigned long offset;
        u64 block;
    } cases[] = {{0, 50}, {5, 55}, {6, 90}, {8, 92}};
    for (auto& c : cases) {
        pg.private_data = swp_entry(0, c.offset);
        block_device* bdev = nullptr;
        EXPECT_EQ(map_swap_page(&pg, &bdev), c.block) << c.offset;
        EXPECT_EQ(bdev, &bdev_marker);
        EXPECT_EQ(swap_page_sector(&pg), c.block * 8);
    }
    swap_areas[0] = nullptr;
    nr_swapfiles = 0;
    destroy_swap_extents(&si);
}

}  // namespace
}  // namespace varnu::swaptest
