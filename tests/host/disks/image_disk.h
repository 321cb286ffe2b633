// A disk image as the partition-table readers see it: a gendisk with a name and a capacity,
// and a whole-disk block device whose page cache reads pages from a host byte image (pages
// marked bad read with an I/O error). Images are written by Debian's partitioning tools run on
// a temporary file, so each table is what sfdisk or sgdisk made of a script, and the tools'
// own listings say what every slot must hold.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/swap.h>

#include "../../../block/disk_internal.h"
#include "../../../block/partitions/scan.h"

namespace disktest {

using namespace varnu;

// ---- the tools ----

// A temporary file that goes with the object.
struct temp_file {
    std::string path;
    temp_file()
    {
        char name[] = "/tmp/varnu-disk-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
    }
    ~temp_file() { unlink(path.c_str()); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
};

inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
    return out;
}

inline std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One partition as a tool lists it: sectors, and for GPT the unique GUID and the name.
struct tool_part {
    int number;
    u64 start;
    u64 size;
    std::string type;  // MBR: the hexadecimal type; GPT: the type GUID
    std::string guid;
    std::string name;
};

// An image of `bytes` with the sfdisk script applied; `listing` gets sfdisk's own dump.
inline std::vector<u8> sfdisk_image(u64 bytes, const std::string& script, std::vector<tool_part>* listing)
{
    temp_file f;
    EXPECT_EQ(truncate(f.path.c_str(), off_t(bytes)), 0);
    run("printf '" + script + "' | sfdisk -q " + f.path + " 2>&1");
    if (listing) {
        std::istringstream dump(run("sfdisk -d " + f.path));
        std::regex line(R"(^\S+?(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+))");
        std::string l;
        while (std::getline(dump, l)) {
            std::smatch m;
            if (std::regex_search(l, m, line))
                listing->push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4], "", ""});
        }
    }
    return read_file(f.path);
}

// sgdisk's view of partition `n` of an image.
inline tool_part sgdisk_info(const std::string& path, int n)
{
    std::string out = run("sgdisk -i " + std::to_string(n) + " " + path);
    auto field = [&](const char* re) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex(re))) << re << "\n" << out;
        return m.size() > 1 ? std::string(m[1]) : std::string();
    };
    tool_part p;
    p.number = n;
    p.type = field(R"(Partition GUID code: (\S+))");
    p.guid = field(R"(Partition unique GUID: (\S+))");
    p.start = std::stoull(field(R"(First sector: (\d+))"));
    p.size = std::stoull(field(R"(Last sector: (\d+))")) - p.start + 1;
    p.name = field(R"(Partition name: '(.*)')");
    return p;
}

// An image of `bytes` made by sgdisk with `args`; `listing` gets sgdisk's view of partitions
// `numbers`.
inline std::vector<u8> sgdisk_image(u64 bytes, const std::string& args, const std::vector<int>& numbers,
                                    std::vector<tool_part>* listing)
{
    temp_file f;
    EXPECT_EQ(truncate(f.path.c_str(), off_t(bytes)), 0);
    run("sgdisk " + args + " " + f.path + " 2>&1");
    if (listing)
        for (int n : numbers)
            listing->push_back(sgdisk_info(f.path, n));
    return read_file(f.path);
}

// ---- the disk ----

// A whole disk backed by a byte image. The page cache of its block device reads from the
// image; pages in `bad_pages` read with an I/O error.
class image_disk {
public:
    gendisk disk{};
    block_device bdev{};
    inode cache{};
    request_queue queue{};
    std::vector<u8> image;
    std::set<u32> bad_pages;
    int page_reads = 0;

    image_disk(const char* name, std::vector<u8> bytes, unsigned logical_block = 512)
        : image(std::move(bytes))
    {
        ::snprintf(disk.disk_name, sizeof(disk.disk_name), "%s", name);
        disk.minors = 16;
        disk.part0.size = image.size() / 512;
        queue.limits.logical_block_size = logical_block;
        disk.queue = &queue;
        inode_init_once(&cache);
        cache.i_mode = 0060000;
        cache.i_mapping = &cache.i_data;
        cache.i_data.host = &cache;
        cache.i_data.a_ops = &ops;
        cache.i_data.gfp_mask = GFP_KERNEL;
        cache.i_private = this;
        i_size_write(&cache, s64(image.size()));
        bdev.bd_gendisk = &disk;
        bdev.bd_cache_inode = &cache;
        bdev.bd_whole = &bdev;
    }
    ~image_disk()
    {
        truncate_inode_pages_final(&cache.i_data);
        xa_destroy(&cache.i_data.i_pages);
    }
    image_disk(const image_disk&) = delete;
    image_disk& operator=(const image_disk&) = delete;

    // Runs the readers as a rescan would; the state or none (an error pointer too).
    part_scan_state* probe() { return disk_probe_partition_table(&disk, &bdev); }

private:
    static int readpage(filp*, page* pg)
    {
        inode* ino = page_mapping(pg)->host;
        image_disk* d = static_cast<image_disk*>(ino->i_private);
        d->page_reads++;
        u64 pos = u64(pg->index) * PAGE_SIZE;
        u8* dst = static_cast<u8*>(page_address(pg));
        memset(dst, 0, PAGE_SIZE);
        if (pos < d->image.size())
            memcpy(dst, d->image.data() + pos, std::min<u64>(PAGE_SIZE, d->image.size() - pos));
        if (d->bad_pages.count(u32(pg->index)))
            page_flag_set(pg, PG_error);
        else
            SetPageUptodate(pg);
        unlock_page(pg);
        return 0;
    }
    static inline const address_space_operations ops = {.readpage = readpage};
};

// The slots a scan filled, as (number, from, size) of the used ones.
struct slot_view {
    int number;
    u64 from;
    u64 size;
    int flags;
    std::string uuid;
    std::string volname;
    bool operator==(const slot_view&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const slot_view& s)
{
    return os << "{" << s.number << ", " << s.from << ", " << s.size << ", " << s.flags << ", \"" << s.uuid
              << "\", \"" << s.volname << "\"}";
}

inline std::vector<slot_view> used_slots(const part_scan_state* state)
{
    std::vector<slot_view> v;
    for (int i = 1; i < state->limit; i++) {
        const part_scan_slot& s = state->slots[i];
        if (s.size)
            v.push_back({i, s.from, s.size, s.flags, s.has_info ? s.info.uuid : "",
                         s.has_info ? reinterpret_cast<const char*>(s.info.volname) : ""});
    }
    return v;
}

// Every case boots a fresh page allocator and captures the log.
class DiskTest : public ::testing::Test {
protected:
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        (void)host::vmalloc_boot_once();
        radix_tree_cache_init();
        pagecache_init();
        gpt_force = false;
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        gpt_force = false;
        lru_add_drain();
        rcu_barrier();
    }
};

}  // namespace disktest
