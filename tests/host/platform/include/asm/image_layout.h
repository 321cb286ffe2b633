// The image's record layouts are those of its 32-bit ABI, not the host's: here a layout check
// only has to be well-formed (the fields it names exist). Included by <varnu/compiler.h>.
#pragma once

#define IMAGE_LAYOUT_ASSERT(...) static_assert(sizeof(bool(__VA_ARGS__)) != 0)
