// Joining null-terminated arrays of pointers.
#include <varnu/memcat_p.h>
#include <varnu/slab.h>

namespace varnu {

void** __memcat_p(void** a, void** b)
{
    size_t nr = 0;
    for (void** p = a; *p; p++)
        nr++;
    for (void** p = b; *p; p++)
        nr++;
    nr++;  // the terminator
    if (nr > (size_t(1) << 30))
        return nullptr;

    void** out = static_cast<void**>(kmalloc_array(nr, sizeof(void*), GFP_KERNEL));
    if (!out)
        return nullptr;

    // From the end backwards: b's terminator, b's pointers, then a's pointers.
    size_t i = nr - 1;
    out[i] = nullptr;
    size_t nb = 0;
    while (b[nb])
        nb++;
    while (nb)
        out[--i] = b[--nb];
    while (i) {
        --i;
        out[i] = a[i];
    }
    return out;
}

}  // namespace varnu
