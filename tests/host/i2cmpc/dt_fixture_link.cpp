// The device-tree test helpers, built into this folder's binary too.
#include "../of/dt_fixture.cpp"
