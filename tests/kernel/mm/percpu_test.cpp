// Per-CPU areas on the running e500: the first chunk set up at boot serves allocations from
// its unit, areas are zeroed and hold what is written to them, freed space is reused, and a
// request larger than what the first chunk has left comes from a chunk of its own.
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/string.h>

#include "../../../mm/percpu_internal.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

bool in_first_chunk(const void* p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(pcpu_base_addr);
    return a >= base && a < base + PCPU_MIN_UNIT_SIZE;
}

void first_chunk_serves_zeroed_areas()
{
    KTEST_EXPECT(pcpu_base_addr != nullptr);
    KTEST_EXPECT(percpu_first_chunk && percpu_first_chunk->immutable);
    auto* a = static_cast<u32*>(__alloc_percpu(64, 8));
    auto* b = static_cast<u32*>(__alloc_percpu(64, 8));
    KTEST_EXPECT(a && b && in_first_chunk(a) && in_first_chunk(b));
    if (!a || !b)
        return;
    KTEST_EXPECT(reinterpret_cast<uintptr_t>(a) % 8 == 0 && a != b);
    bool zero = true;
    for (unsigned i = 0; i < 16; i++)
        zero = zero && a[i] == 0 && b[i] == 0;
    KTEST_EXPECT(zero);
    for (unsigned i = 0; i < 16; i++) {
        per_cpu_ptr(a, 0)[i] = 0xa5a50000u + i;
        this_cpu_ptr(b)[i] = ~(0xa5a50000u + i);
    }
    bool kept = true;
    for (unsigned i = 0; i < 16; i++)
        kept = kept && a[i] == 0xa5a50000u + i && b[i] == ~(0xa5a50000u + i);
    KTEST_EXPECT(kept);
    int free_before = percpu_first_chunk->free_bytes;
    free_percpu(a);
    KTEST_EXPECT(percpu_first_chunk->free_bytes == free_before + 64);
    auto* c = static_cast<u32*>(__alloc_percpu(64, 8));
    KTEST_EXPECT(c == a && c[0] == 0);
    free_percpu(c);
    free_percpu(b);
}

void large_request_gets_a_chunk_of_its_own()
{
    // Larger than whatever the first chunk has left after boot's allocations.
    void* big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
    KTEST_EXPECT(big != nullptr);
    if (!big)
        return;
    KTEST_EXPECT(!in_first_chunk(big) || percpu_first_chunk->free_bytes == 0);
    memset(big, 0x3c, PCPU_MIN_UNIT_SIZE);
    KTEST_EXPECT(static_cast<u8*>(big)[PCPU_MIN_UNIT_SIZE - 1] == 0x3c);
    unsigned long total = percpu_pages_total();
    free_percpu(big);
    KTEST_EXPECT(percpu_pages_total() == total);  // populated pages stay until balanced
}

}  // namespace

extern const test_case percpu_cases[] = {
    {"percpu: first chunk serves zeroed areas", first_chunk_serves_zeroed_areas},
    {"percpu: a large request gets a chunk of its own", large_request_gets_a_chunk_of_its_own},
};
extern const unsigned percpu_case_count = ARRAY_SIZE(percpu_cases);

}  // namespace varnu::ktest
