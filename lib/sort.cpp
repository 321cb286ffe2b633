// Bottom-up heapsort over byte offsets.
//
// The sift-down first descends to a leaf along the larger children (one comparison per level)
// and then climbs back to where the element belongs: about half the comparisons of the
// textbook sift-down, which matters because comparisons are indirect calls.
#include <varnu/byteorder.h>
#include <varnu/sort.h>

namespace varnu {

namespace {
enum class swap_mode { words64, words32, bytes, custom };

// The element sizes are multiples of the step, so the loops step through whole elements.
// The e500 handles unaligned words, so only the size decides.
void swap_words_64(void* a, void* b, size_t n)
{
    auto pa = static_cast<char*>(a), pb = static_cast<char*>(b);
    for (size_t i = 0; i < n; i += 8) {
        u64 t = get_unaligned<u64>(pa + i);
        put_unaligned(get_unaligned<u64>(pb + i), pa + i);
        put_unaligned(t, pb + i);
    }
}

void swap_words_32(void* a, void* b, size_t n)
{
    auto pa = static_cast<char*>(a), pb = static_cast<char*>(b);
    for (size_t i = 0; i < n; i += 4) {
        u32 t = get_unaligned<u32>(pa + i);
        put_unaligned(get_unaligned<u32>(pb + i), pa + i);
        put_unaligned(t, pb + i);
    }
}

void swap_bytes(void* a, void* b, size_t n)
{
    auto pa = static_cast<char*>(a), pb = static_cast<char*>(b);
    for (size_t i = 0; i < n; i++) {
        char t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
}

struct sorter {
    char* base;
    size_t size;
    cmp_r_func_t cmp_r;
    cmp_func_t cmp;  // the two-argument comparison of sort(), when set
    const void* priv;
    swap_mode mode;
    swap_func_t swap_fn;

    int compare(size_t a, size_t b) const
    {
        return cmp ? cmp(base + a, base + b) : cmp_r(base + a, base + b, priv);
    }

    void swap(size_t a, size_t b) const
    {
        switch (mode) {
        case swap_mode::words64:
            swap_words_64(base + a, base + b, size);
            break;
        case swap_mode::words32:
            swap_words_32(base + a, base + b, size);
            break;
        case swap_mode::bytes:
            swap_bytes(base + a, base + b, size);
            break;
        case swap_mode::custom:
            swap_fn(base + a, base + b, int(size));
            break;
        }
    }

    // Parent of the element at byte offset i: (i / size - 1) / 2 in elements, computed without
    // a division by size. Subtracting size once more when (i - size) is an odd multiple of
    // size makes the halving exact.
    size_t parent(size_t i) const
    {
        size_t lsbit = size & -size;
        i -= size;
        i -= size & -(i & lsbit);
        return i / 2;
    }

    void run(size_t num)
    {
        size_t n = num * size;
        size_t a = (num / 2) * size;
        for (;;) {
            if (a)
                a -= size;  // building the heap
            else if (n -= size)
                swap(0, n);  // the maximum goes to the end
            else
                break;

            size_t b = a, c, d;
            while (c = 2 * b + size, (d = c + size) < n)
                b = compare(c, d) >= 0 ? c : d;
            if (d == n)  // a last single child
                b = c;
            while (b != a && compare(a, b) >= 0)
                b = parent(b);
            c = b;
            while (b != a) {
                b = parent(b);
                swap(b, c);
            }
        }
    }
};

void sort_common(void* base, size_t num, size_t size, cmp_r_func_t cmp_r, cmp_func_t cmp,
                 swap_func_t swap_fn, const void* priv)
{
    if (num < 2 || size == 0 || (!cmp_r && !cmp))
        return;
    swap_mode mode = swap_fn          ? swap_mode::custom
                     : size % 8 == 0 ? swap_mode::words64
                     : size % 4 == 0 ? swap_mode::words32
                                     : swap_mode::bytes;
    sorter s{static_cast<char*>(base), size, cmp_r, cmp, priv, mode, swap_fn};
    s.run(num);
}
}  // namespace

void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap,
            const void* priv)
{
    sort_common(base, num, size, cmp, nullptr, swap, priv);
}

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
    sort_common(base, num, size, nullptr, cmp, swap, nullptr);
}

}  // namespace varnu
