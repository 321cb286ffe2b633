// Power cuts at every program and erase: shard group 5 of 8.
#define CUT_GROUP 5
#include "../ubifs_rec/cut_every_cases.h"
