// GRO cells: a per-CPU queue and NAPI context through which a tunnel or IPsec device feeds
// decapsulated packets to GRO instead of the plain backlog.
#pragma once

#include <varnu/napi.h>
#include <varnu/skbuff.h>

namespace varnu {

struct net_device;

struct gro_cell {
    alignas(8) skb_list napi_skbs;  // the head links like a buffer: its alignment
    napi_context napi;
};

struct gro_cells {
    gro_cell* cells;  // one per CPU; null when not initialised
};

[[nodiscard]] int gro_cells_init(gro_cells* gcells, net_device* dev);
int gro_cells_receive(gro_cells* gcells, skbuff* skb);
void gro_cells_destroy(gro_cells* gcells);

}  // namespace varnu
