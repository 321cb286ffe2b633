// What the dentry cache needs of the lists of unused objects once the open-file code links
// it into the image.
//
// PLACEHOLDER until list_lru is built (mm/list_lru.cpp): no superblock exists in the image
// yet, so no dentry is ever put on or taken off such a list. (Image only.)
#ifndef VARNU_HOST
#include <varnu/list_lru.h>

namespace varnu {

bool list_lru_add(list_lru* lru, list_head* item)
{
    return false;
}

bool list_lru_del(list_lru* lru, list_head* item)
{
    return false;
}

void list_lru_isolate(list_lru_one* list, list_head* item) {}
void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head) {}

}  // namespace varnu
#endif
