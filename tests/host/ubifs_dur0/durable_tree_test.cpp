// A durable tree through power cuts: seed group 0 of 2.
#define DURABLE_GROUP 0
#include "../ubifs_rec/durable_tree_cases.h"
