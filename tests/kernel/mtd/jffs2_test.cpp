// The in-image JFFS2 case of the flash suite: a file system of two nodes (a directory entry
// and the file's inode with its data) is written at the start of "rootfs_data" on the RAM
// flash, mounted read-only through "mtd:rootfs_data" and the file read back through the page
// cache; the block is erased again afterwards, as the partition was found.
#include "../ktest.h"

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include "../../../fs/jffs2/nodelist.h"

namespace varnu::ktest {

namespace {

constexpr char NAME[] = "hello";
constexpr char TEXT[] = "written by the in-image case, read back through jffs2\n";

// The two nodes, back to back and padded to 4 bytes; their length.
u32 make_nodes(u8* buf)
{
    const u32 name_len = sizeof(NAME) - 1, data_len = sizeof(TEXT) - 1;
    auto* rd = reinterpret_cast<jffs2_raw_dirent*>(buf);
    memset(rd, 0, sizeof(*rd));
    rd->magic = j16_of(JFFS2_MAGIC_BITMASK);
    rd->nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
    rd->totlen = j32_of(sizeof(*rd) + name_len);
    rd->hdr_crc = j32_of(jffs2_crc(rd, 8));
    rd->parent = j32_of(1);
    rd->version = j32_of(1);
    rd->ino = j32_of(2);
    rd->name_len = u8(name_len);
    rd->type = DT_REG_JFFS2;
    rd->node_crc = j32_of(jffs2_crc(rd, sizeof(*rd) - 8));
    memcpy(rd->name, NAME, name_len);
    rd->name_crc = j32_of(jffs2_crc(NAME, name_len));
    const u32 at = jffs2_pad(sizeof(*rd) + name_len);

    auto* ri = reinterpret_cast<jffs2_raw_inode*>(buf + at);
    memset(ri, 0, sizeof(*ri));
    ri->magic = j16_of(JFFS2_MAGIC_BITMASK);
    ri->nodetype = j16_of(JFFS2_NODETYPE_INODE);
    ri->totlen = j32_of(sizeof(*ri) + data_len);
    ri->hdr_crc = j32_of(jffs2_crc(ri, 8));
    ri->ino = j32_of(2);
    ri->version = j32_of(1);
    ri->mode = j32_of(S_IFREG | 0644);
    ri->file_size = j32_of(data_len);
    ri->stored_len = ri->data_len = j32_of(data_len);
    ri->compr = JFFS2_COMPR_NONE;
    memcpy(ri->data, TEXT, data_len);
    ri->data_crc = j32_of(jffs2_crc(TEXT, data_len));
    ri->node_crc = j32_of(jffs2_crc(ri, sizeof(*ri) - 8));
    return at + jffs2_pad(sizeof(*ri) + data_len);
}

}  // namespace

void jffs2_image_on_the_ram_flash_reads_back()
{
    mtd_device* data = get_mtd_device_nm("rootfs_data");
    if (!KTEST_EXPECT(!IS_ERR(data)))
        return;
    put_mtd_device(data);
    if (!KTEST_EXPECT(data->size >= 5 * u64(data->erasesize)))
        return;
    erase_info ei = {0, data->erasesize, 0};
    KTEST_EXPECT(mtd_erase(data, &ei) == 0);
    u8* buf = static_cast<u8*>(kzalloc(256, GFP_KERNEL));
    const u32 len = make_nodes(buf);
    size_t retlen = 0;
    KTEST_EXPECT(mtd_write(data, 0, len, &retlen, buf) == 0 && retlen == len);
    kfree(buf);

    mount_public* m = vfs_kern_mount(&jffs2_fs_type, SB_RDONLY, "mtd:rootfs_data", nullptr);
    if (KTEST_EXPECT(!IS_ERR(m))) {
        dentry* root = m->mnt_root;
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(NAME, root, sizeof(NAME) - 1);
        inode_unlock(root->d_inode);
        if (KTEST_EXPECT(!IS_ERR(d) && d->d_inode)) {
            inode* i = d->d_inode;
            KTEST_EXPECT(i->i_size == s64(sizeof(TEXT) - 1));
            KTEST_EXPECT(i->i_mode == (S_IFREG | 0644));
            page* pg = read_cache_page(i->i_mapping, 0, nullptr, nullptr);
            if (KTEST_EXPECT(!IS_ERR(pg))) {
                KTEST_EXPECT(!memcmp(page_address(pg), TEXT, sizeof(TEXT) - 1));
                put_page(pg);
            }
        }
        if (!IS_ERR(d))
            dput(d);
        kern_unmount(m);
    }
    KTEST_EXPECT(mtd_erase(data, &ei) == 0);
}

}  // namespace varnu::ktest
