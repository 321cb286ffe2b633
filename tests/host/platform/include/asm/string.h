// The host build is hosted: its compiler already expands small constant memcpy and memset
// in place, so nothing is redirected here.
#pragma once
