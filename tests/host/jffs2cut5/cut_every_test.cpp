// Power cuts at every program and erase under the VFS: group 5 of 12.
#define CUT_GROUP 5
#include "../jffs2wmount/vfs_powercut_cases.h"
