// Root mounting's inner steps (init/do_mounts.cpp), for its tests.
#pragma once

#include <varnu/devnum.h>
#include <varnu/types.h>

namespace varnu {

// The name used in root messages: "root=" without a leading "/dev/".
extern const char* root_device_label;

// One way to read a /dev/ name: a disk's name (slashes as '!') and a partition number.
struct root_name_candidate {
    char disk[32];
    int partno;
};
// The readings of a /dev/ name (without the prefix) in the order they are tried: the whole
// disk, then trailing digits as a partition, then without a 'p' after a digit. 0 for a name
// longer than 31 characters.
int root_name_candidates(const char* name, root_name_candidate out[3]);

// Mounts name on /root and changes into it: 0 or the mount's error.
int root_mount_try(const char* name, const char* fs, u32 flags, const char* data);
// The types to try, as NUL-separated names ending with an empty one, in the zeroed page:
// "rootfstype=" split at commas, else every registered type that needs a device. Returns
// how many.
int root_fs_names(char* page);
void root_mount_block(const char* name, u32 flags);
void root_mount_default();

}  // namespace varnu
