// Media laid out node by node, for values no mkfs.jffs2 writes: every node well formed and its
// checksums right, so that only the value under test is out of the ordinary. All nodes go into
// the first erase block, which carries a clean marker; the rest of the flash stays erased.
#pragma once

#include <string>
#include <vector>

#include "../../../fs/jffs2/nodelist.h"

namespace varnu::jffs2_test {

struct crafted_medium {
    std::vector<u8> bytes;
    u32 root_version = 0;  // of the root directory's entries

    crafted_medium()
    {
        jffs2_node_header cm{};
        cm.magic = j16_of(JFFS2_MAGIC_BITMASK);
        cm.nodetype = j16_of(JFFS2_NODETYPE_CLEANMARKER);
        cm.totlen = j32_of(sizeof(cm));
        cm.hdr_crc = j32_of(jffs2_crc(&cm, 8));
        append(&cm, sizeof(cm), nullptr, 0);
    }

    void dirent(u32 parent, u32 version, u32 ino, u8 type, const std::string& name)
    {
        jffs2_raw_dirent rd{};
        rd.magic = j16_of(JFFS2_MAGIC_BITMASK);
        rd.nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
        rd.totlen = j32_of(u32(sizeof(rd) + name.size()));
        rd.hdr_crc = j32_of(jffs2_crc(&rd, 8));
        rd.parent = j32_of(parent);
        rd.version = j32_of(version);
        rd.ino = j32_of(ino);
        rd.mtime = j32_of(1000);
        rd.name_len = u8(name.size());
        rd.type = type;
        rd.node_crc = j32_of(jffs2_crc(&rd, sizeof(rd) - 8));
        rd.name_crc = j32_of(jffs2_crc(name.data(), name.size()));
        append(&rd, sizeof(rd), name.data(), name.size());
    }

    // A regular file's data node: `stored` as it lies on flash, `dsize` bytes once expanded.
    void inode(u32 ino, u32 version, u32 isize, u32 offset, u32 dsize, u8 compr, const std::vector<u8>& stored)
    {
        jffs2_raw_inode ri{};
        jffs2_inode_node_head(&ri, stored.size());
        ri.ino = j32_of(ino);
        ri.version = j32_of(version);
        ri.mode = j32_of(0100644);
        ri.file_size = j32_of(isize);
        ri.atime = ri.mtime = ri.ctime = j32_of(1000);
        ri.offset = j32_of(offset);
        ri.stored_len = j32_of(u32(stored.size()));
        ri.data_len = j32_of(dsize);
        ri.compr = compr;
        ri.data_crc = j32_of(jffs2_crc(stored.data(), stored.size()));
        ri.node_crc = j32_of(jffs2_crc(&ri, sizeof(ri) - 8));
        append(&ri, sizeof(ri), stored.data(), stored.size());
    }

    // A file named `name` in the root holding `data` uncompressed.
    void file(u32 ino, const std::string& name, const std::vector<u8>& data)
    {
        dirent(1, ++root_version, ino, DT_REG_JFFS2, name);
        inode(ino, 1, u32(data.size()), 0, u32(data.size()), JFFS2_COMPR_NONE, data);
    }

private:
    void append(const void* head, size_t headlen, const void* tail, size_t taillen)
    {
        const u8* h = static_cast<const u8*>(head);
        bytes.insert(bytes.end(), h, h + headlen);
        if (taillen) {
            const u8* t = static_cast<const u8*>(tail);
            bytes.insert(bytes.end(), t, t + taillen);
        }
        while (bytes.size() % 4)
            bytes.push_back(0xff);
    }
};

}  // namespace varnu::jffs2_test
