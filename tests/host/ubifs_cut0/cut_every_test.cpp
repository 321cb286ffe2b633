// Power cuts at every program and erase: shard group 0 of 8.
#define CUT_GROUP 0
#include "../ubifs_rec/cut_every_cases.h"
