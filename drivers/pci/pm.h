// The PME poll list of drivers/pci/pm.cpp: functions whose PME status is polled because no
// interrupt reports it here.
#pragma once

#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/pci.h>
#include <varnu/workqueue.h>

namespace varnu {

struct pme_poll_entry {
    list_head list;
    pci_dev* dev;
};

extern mutex pme_poll_lock;
extern list_head pme_poll_list;  // of pme_poll_entry, under pme_poll_lock
// Runs on the freezable system workqueue every second while the list is not empty.
extern delayed_work_item pme_poll_work;
void pci_pme_list_scan(work_item* work);

// A pci_walk_bus callback: clears the bool at `data` and stops at the first function that
// keeps its bridge out of D3cold.
int pci_dev_d3cold_check(pci_dev* dev, void* data);

}  // namespace varnu
