// PLACEHOLDER definitions of kernel/cred_services.h (see there for the owners).
#include <varnu/bug.h>
#include <varnu/mm_region.h>

#include "cred_services.h"

namespace varnu {

key* key_get(key* k) { return k; }
void key_put(key* k) { WARN_ON(k); }
int install_thread_keyring_to_cred(cred* new_cred) { return 0; }
void key_fsuid_changed(cred* new_cred) {}
void key_fsgid_changed(cred* new_cred) {}

int suid_dumpable = 0;

constexpr unsigned long MMF_DUMPABLE_MASK = 3;

void mm_set_dumpable(mm_struct* mm, int value)
{
    if (WARN_ON(unsigned(value) > 2))
        return;
    unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
    unsigned long next;
    do {
        next = (old & ~MMF_DUMPABLE_MASK) | unsigned(value);
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

#ifndef VARNU_HOST
// The key service's start-up: no key types to register.
void key_service_init() {}
#endif

}  // namespace varnu
