// UBIFS mounts over damaged volumes, through the file-system type as the mount call does, on a
// UBI device attached to the RAM flash of the UBIFS host tests (their fixture, kernel threads
// and all). The base volume is made once: an empty volume gets the default file system at a
// read-write mount, files are written, synced, one is left open after its unlink (an orphan),
// and the flash is copied while the volume is still mounted: a power cut with a journal to
// replay, a dirty master node and an orphan to remove.
//
// The input damages a copy of that flash and the volume is mounted: read-only (replay,
// deferred recovery), then read-write (recovery of the heads, the orphans, the space fix-up,
// writes, truncations, renames and removals of its files and new ones, a sync), then read-only
// again, each time walking the whole tree (every name, page, link and attribute). The
// first byte picks the order and the self-checks; the rest is a list of records
//   lnum (1) | offset (3, little-endian, modulo the LEB size) | op (1) | len (1) | bytes
// where op's low two bits pick the change: 0 writes the `len` bytes that follow, 1 and 2 fill
// (len + 1) * 16 bytes with 0xFF (a torn write) or zeroes, 3 adds `len` to the byte there (a
// changed field); op bit 7 then seals the node that holds the offset again (its CRC
// over its new bytes), so that the damage reaches past the CRC checks. Whatever the damage,
// every mount gives an error or a file system that reads, unmounts and detaches; no task stays
// blocked, nothing leaks.
#include "../host/ubifs_vfs/vfs_fixture.h"

#include <varnu/crc32.h>
#include <varnu/writeback.h>

#include "../../fs/ubifs/journal.h"
#include "fs_walk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace varnu;
using namespace varnu::ubifstest;

namespace {

struct base_volume {
    std::vector<u8> flash;       // the whole RAM flash at the cut
    std::vector<int> peb_of;     // volume 0's LEB -> PEB (-1: unmapped)
    int leb_start = 0;
    int leb_size = 0;
};

void damage(const base_volume& b, u8* flash, const uint8_t* data, size_t size);

struct MountFuzz : VfsTest {
    size_t volume_bytes = 0;  // what the walk's budget is measured by

    void TestBody() override {}

    static void suite_setup() { SetUpTestSuite(); }

    // One input: the base flash, damaged, attached and mounted as `how` says, and detached
    // again. The fixture stays set up from one input to the next (each set-up leaves kthreadd
    // behind): what an input's tasks and threads leave goes at its end.
    void run_input(const base_volume& base, u8 how, const uint8_t* data, size_t size)
    {
        volume_bytes = base.peb_of.size() * size_t(base.leb_size);
        log.clear();
        ubifs_debug_globals =
            how & 1 ? UBIFS_CHK_GENERAL | UBIFS_CHK_INDEX | UBIFS_CHK_ORPHANS | UBIFS_CHK_LPROPS : 0;
        ram_flash* rf = rams.back().get();
        memcpy(rf->mem, base.flash.data(), base.flash.size());
        damage(base, rf->mem, data, size);
        body([&] { ubi_num = attach(mtd); });
        if (ubi_num < 0)
            __builtin_trap();
        if (how & 2) {
            mount_round(false);
            mount_round(true);
        } else {
            mount_round(true);
            mount_round(false);
            mount_round(true);
        }
        ubifs_debug_globals = 0;
        drop_device();
        // For looking at a reproducer: what the kernel printed.
        if (getenv("UBIFS_FUZZ_LOG")) {
            fprintf(stderr, "%s\nbase volume, LEB: first node type and length\n", log.c_str());
            for (size_t l = 0; l < base.peb_of.size(); l++) {
                if (base.peb_of[l] < 0)
                    continue;
                auto* ch = reinterpret_cast<const ubifs_ch*>(base.flash.data() + size_t(base.peb_of[l]) * PEB +
                                                             size_t(base.leb_start));
                fprintf(stderr, "  %zu: %s %d %u\n", l, le32_to_cpu(ch->magic) == UBIFS_NODE_MAGIC ? "node" : "-",
                        ch->node_type, le32_to_cpu(ch->len));
            }
        }
        forget_finished();
    }

    void drop_device()
    {
        body([&] {
            if (detach(ubi_num))
                __builtin_trap();
        });
        ubi_num = -1;
    }

    // The input's tasks have finished and its kernel threads (all but kthreadd, the first)
    // have exited: their records go, as a case's tear-down does it.
    void forget_finished()
    {
        for (int i = 0; i < schedtest::nr_test_tasks; i++) {
            if (!schedtest::test_tasks[i]->finished)
                __builtin_trap();
            std::free(schedtest::test_tasks[i]->stack);
            delete schedtest::test_tasks[i];
        }
        schedtest::nr_test_tasks = 0;
        for (int i = 1; i < kthreadtest::nr_forked; i++) {
            kthreadtest::forked_thread* f = kthreadtest::forked[i];
            if (!exited(f->task))
                __builtin_trap();
            if (f->held)
                put_task_struct(f->task);
            std::free(f->stack);
            delete f;
        }
        kthreadtest::nr_forked = 1;
    }

    // A sync as the system call does it, under the superblock's s_umount.
    void sync()
    {
        down_read(&sb->s_umount);
        (void)sync_filesystem(sb);
        up_read(&sb->s_umount);
    }

    // Changes to files the image holds, whose nodes may be the damaged ones, and to new
    // ones: a write past the end, a truncation, a rename and a removal each.
    void change_tree()
    {
        std::vector<std::string> files;
        inode* ri = sb->s_root->d_inode;
        inode_lock_shared(ri);
        for (const tree_view::listed& n : tree_view::list(ri, 0, 64))
            if (n.type == DT_REG && n.name.find('/') == std::string::npos && files.size() < 3)
                files.push_back(n.name);
        inode_unlock_shared(ri);
        for (size_t k = 0; k < files.size(); k++) {
            const std::string& name = files[k];
            dentry* d = walk(name);
            if (!d)
                continue;
            const s64 size = d->d_inode->i_size;
            dput(d);
            if (size >= 0 && size < (s64(1) << 24))
                (void)write(name, size, std::vector<u8>(3000, u8(0x30 + k)));
            (void)truncate(name, size / 2);
            const std::string moved = "fuzz_moved" + std::to_string(k);
            if (rename("", name.c_str(), "", moved.c_str()) == 0 && k == files.size() - 1)
                (void)unlink("", moved.c_str());
        }
        if (create("", "fuzz_new") == 0) {
            (void)write("fuzz_new", 0, std::vector<u8>(9000, 0x5A));
            (void)truncate("fuzz_new", 5000);
            if (rename("", "fuzz_new", "", "fuzz_renamed") == 0 && create("", "fuzz_gone") == 0) {
                (void)write("fuzz_gone", 0, std::vector<u8>(100, 0x11));
                (void)unlink("", "fuzz_gone");
            }
        }
        settle();
    }

    // Mounts the volume, walks it, writes and syncs when read-write, and unmounts.
    void mount_round(bool read_only)
    {
        body([&] {
            int err = mount("ubi0:rootfs", read_only ? SB_RDONLY : 0);
            if (err)
                return;
            fuzz::walk_budget budget = fuzz::walk_budget_for(volume_bytes);
            fuzz::walk_tree(sb->s_root, &budget);
            settle();
            if (!sb_rdonly(sb)) {
                change_tree();
                sync();
            }
            unmount();
        });
    }

    // The base volume: made, used and copied at the cut.
    void make_base(base_volume* b)
    {
        body([&] {
            volume({});
            if (mount("ubi0:rootfs", 0))
                __builtin_trap();
            // Enough to need a few commits and leave a journal after the last.
            for (int i = 0; i < 12; i++) {
                std::string name = "f" + std::to_string(i);
                if (create("", name.c_str()) ||
                    write(name, 0, pattern(size_t(1500 + 3000 * (i % 5)), u32(i))) < 0)
                    __builtin_trap();
            }
            if (mkdir("", "d") || create("d", "inner") || symlink("", "l", "d/inner") ||
                write("d/inner", 0, std::vector<u8>(9000, 0x11)) < 0)
                __builtin_trap();
            sync();
            (void)ubifs_commit_now(fs());
            // After the commit: replayed nodes and an orphan.
            if (write("f1", 100, std::vector<u8>(6000, 0x22)) < 0 || truncate("f2", 10) || unlink("", "f3") ||
                rename("", "f4", "d", "moved", 0))
                __builtin_trap();
            filp* held = open("f5", O_RDONLY);
            if (!held || unlink("", "f5"))
                __builtin_trap();
            sync();
            ram_flash* rf = rams.back().get();
            b->flash.assign(rf->mem, rf->mem + rf->mtd.size);
            ubi_volume* vol = ubi()->volumes[0];
            b->leb_start = ubi()->leb_start;
            b->leb_size = vol->usable_leb_size;
            for (int l = 0; l < vol->reserved_pebs; l++)
                b->peb_of.push_back(vol->eba_tbl->entries[l].pnum);
            close(held);
            unmount();
        });
    }
};

// Seals the UBIFS node holding `at` again: the nodes of the LEB are walked from its start by
// their lengths (padding nodes too), as far as they are whole.
void reseal(u8* leb, int leb_size, int at)
{
    int offs = 0;
    while (offs + UBIFS_CH_SZ <= leb_size && offs <= at) {
        auto* ch = reinterpret_cast<ubifs_ch*>(leb + offs);
        if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
            return;
        u32 len = le32_to_cpu(ch->len);
        if (len < u32(UBIFS_CH_SZ) || len > u32(leb_size - offs))
            return;
        if (at < offs + int(len)) {
            ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, leb + offs + 8, len - 8));
            return;
        }
        u32 step = (len + 7) & ~7u;
        if (ch->node_type == UBIFS_PAD_NODE)
            step = len + le32_to_cpu(reinterpret_cast<ubifs_pad_node*>(ch)->pad_len);
        offs += int(step);
    }
}

void damage(const base_volume& b, u8* flash, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at + 6 <= size) {
        const int lnum = data[at] % int(b.peb_of.size());
        const int offs = int((u32(data[at + 1]) | u32(data[at + 2]) << 8 | u32(data[at + 3]) << 16) %
                             u32(b.leb_size));
        const u8 op = data[at + 4];
        const int len = data[at + 5];
        at += 6;
        if (b.peb_of[size_t(lnum)] < 0)
            continue;
        u8* leb = flash + size_t(b.peb_of[size_t(lnum)]) * PEB + size_t(b.leb_start);
        const int room = b.leb_size - offs;
        switch (op & 3) {
        case 0: {
            int n = std::min({len, room, int(size - at)});
            memcpy(leb + offs, data + at, size_t(n));
            at += size_t(len);
            break;
        }
        case 1:
        case 2:
            memset(leb + offs, (op & 3) == 1 ? 0xFF : 0, size_t(std::min((len + 1) * 16, room)));
            break;
        case 3:
            leb[offs] = u8(leb[offs] + len);
            break;
        }
        if (op & 0x80)
            reseal(leb, b.leb_size, offs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static bool suite = [] {
        MountFuzz::suite_setup();
        return true;
    }();
    (void)suite;
    static base_volume base;
    static MountFuzz* c;
    if (!c) {
        c = new MountFuzz;
        c->SetUp();
        c->make_base(&base);
        c->drop_device();
        c->forget_finished();
        if (base.flash.empty() || testing::Test::HasFailure())
            __builtin_trap();
    }
    c->run_input(base, data[0], data + 1, size - 1);
    if (testing::Test::HasFailure())
        __builtin_trap();
    return 0;
}
