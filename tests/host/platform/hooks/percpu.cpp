// The per-CPU allocator with the host tests' hooks (host_hooks.h): a first chunk in the test's
// own storage, everything torn down again, the chunks counted, the balance work run now.
#include "mm/percpu.cpp"

#include <host_hooks.h>

namespace varnu {

namespace {
list_head test_slots[15];
percpu_chunk test_first;
u32 test_alloc_bits[8192 / 32];
u32 test_boundary_bits[8192 / 32 + 1];
percpu_block_hint test_block_hints[8];
}  // namespace

void percpu_test_teardown()
{
    if (!percpu_slots)
        return;
    for (int slot = 0; slot < percpu_slot_count; slot++)
        for (percpu_chunk* c : list_entries_safe(&percpu_slots[slot], &percpu_chunk::list)) {
            list_unlink(&c->list);
            if (c != percpu_first_chunk && c != percpu_reserved_chunk)
                percpu_chunk_destroy(c);
        }
    cancel_work_sync(&balance_item);
    percpu_slots = nullptr;
    percpu_first_chunk = percpu_reserved_chunk = nullptr;
    percpu_empty_populated_pages = 0;
    percpu_pages_populated = 0;
    percpu_atomic_failed = false;
    percpu_async_enabled = false;
    warn_limit = WARN_BUDGET;
}

// The boot set-up, with its records in the test's own storage rather than boot memory.
void percpu_test_setup(void* unit)
{
    percpu_test_teardown();
    percpu_unit_pages = int(PCPU_MIN_UNIT_SIZE >> PAGE_SHIFT);
    percpu_unit_bytes = int(PCPU_MIN_UNIT_SIZE);
    percpu_unit_count = 1;
    percpu_slot_count = 15;
    percpu_slots = test_slots;
    for (list_head& l : test_slots)
        list_init(&l);
    test_first = {};
    memset(test_alloc_bits, 0, sizeof(test_alloc_bits));
    memset(test_boundary_bits, 0, sizeof(test_boundary_bits));
    percpu_chunk* c = &test_first;
    list_init(&c->list);
    c->base_addr = unit;
    c->nr_pages = 8;
    c->alloc_bits = test_alloc_bits;
    c->boundary_bits = test_boundary_bits;
    c->block_hints = test_block_hints;
    chunk_init_free(c);
    c->immutable = true;
    c->populated[0] = 0xff;
    c->populated_count = c->empty_populated_pages = 8;
    c->free_bytes = int(PCPU_MIN_UNIT_SIZE);
    percpu_first_chunk = c;
    percpu_empty_populated_pages = 8;
    list_push_back(&c->list, &percpu_slots[chunk_slot(c)]);
    percpu_pages_populated = 8;
    pcpu_base_addr = unit;
}

int percpu_chunk_count()
{
    int n = 0;
    for (int slot = 0; slot < percpu_slot_count; slot++)
        for (percpu_chunk* c : list_entries(&percpu_slots[slot], &percpu_chunk::list)) {
            (void)c;
            n++;
        }
    return n;
}

void percpu_test_balance() { percpu_balance_work(&balance_item); }

}  // namespace varnu
