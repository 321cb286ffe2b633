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

// The key service's start-up: no key types to register.
void key_service_init() {}

}  // namespace varnu
