// Power cuts at every program and erase: shard group 1 of 8.
#define CUT_GROUP 1
#include "../ubifs_rec/cut_every_cases.h"
