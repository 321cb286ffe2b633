// Power cuts at every program and erase: shard group 3 of 8.
#define CUT_GROUP 3
#include "../ubifs_rec/cut_every_cases.h"
