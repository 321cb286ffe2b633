// The interpreter's step to the next cell: one load with update moves the cell pointer and
// fetches the handler.
#pragma once

namespace varnu {

template <typename Cell>
inline const void* bpf_cell_step(const Cell*& cell)
{
    static_assert(sizeof(Cell) < 0x8000);  // the handler is the cell's first word
    const void* handler;
    // Cells do not change while a program runs, so the load needs no memory operand.
    asm("lwzu %0,%2(%1)" : "=r"(handler), "+b"(cell) : "i"(sizeof(Cell)));
    return handler;
}

}  // namespace varnu
