// What the credentials code uses of subsystems that are not built yet.
//
// PLACEHOLDER: the key service (System V IPC, message queues and keys) owns the key
// references.
// No key exists yet, so every key reference a record holds is none; each owner replaces its
// lines here and in cred_placeholders.cpp with its own header and definitions.
#pragma once

namespace varnu {

struct key;
struct cred;
struct mm_struct;

key* key_get(key* k);
void key_put(key* k);
// Gives new credentials of a new thread a fresh thread key ring; 0 or a negative error.
[[nodiscard]] int install_thread_keyring_to_cred(cred* new_cred);
// The key rings hear of a changed file-system uid or gid.
void key_fsuid_changed(cred* new_cred);
void key_fsgid_changed(cred* new_cred);

}  // namespace varnu
