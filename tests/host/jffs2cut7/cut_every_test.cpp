// Power cuts at every program and erase under the VFS: group 7 of 12.
#define CUT_GROUP 7
#include "../jffs2wmount/vfs_powercut_cases.h"
