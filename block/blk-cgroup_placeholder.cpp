// Block cgroups and throttling.
//
// PLACEHOLDER until block cgroups and throttling are built (block/blk-cgroup.cpp,
// block/blk-throttle.cpp): there are no groups, so no bio is ever associated, punted or
// throttled, and a queue has no cgroup state to set up.
#include <varnu/bio.h>
#include <varnu/blkdev.h>

#include "blk.h"

namespace varnu {

bool blkg_punt_bio(bio*) { return false; }
int queue_blkcg_init(request_queue*) { return 0; }
void queue_blkcg_exit(request_queue*) {}
bool blkcg_issue_bio(request_queue*, bio*) { return false; }
void blk_throttle_register_queue(request_queue*) {}

void bio_associate_blkg(bio*) {}
void bio_associate_blkg_from_css(bio*, cgroup_subsys_state*) {}
void bio_associate_blkg_from_page(bio*, struct page*) {}
void bio_clone_blkg_association(bio*, bio*) {}
void bio_disassociate_blkg(bio* b) { b->blkg = nullptr; }

}  // namespace varnu
