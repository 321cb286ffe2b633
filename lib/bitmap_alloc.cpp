// Bitmaps that need memory: allocation and parsing a list from a user buffer. Apart from the
// rest of the bitmap code, which allocates nothing and which the printf engine uses.
#include <varnu/bitmap.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

namespace varnu {

int bitmap_parselist_user(const char __user* ubuf, unsigned int ulen, u32* map, int nmaskbits)
{
    char* buf = static_cast<char*>(kmalloc(size_t(ulen) + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (user_copy_in(buf, ubuf, ulen)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[ulen] = '\0';
    int ret = bitmap_parselist(buf, map, nmaskbits);
    kfree(buf);
    return ret;
}

// ---- allocation ----

u32* bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    return static_cast<u32*>(kmalloc_array(BITS_TO_U32(nbits), sizeof(u32), flags));
}

u32* bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const u32* map)
{
    kfree(map);
}

}  // namespace varnu
