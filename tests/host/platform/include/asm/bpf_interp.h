// The interpreter's step to the next cell.
#pragma once

namespace varnu {

template <typename Cell>
inline const void* bpf_cell_step(const Cell*& cell)
{
    return (++cell)->handler;
}

}  // namespace varnu
