// The QE block model, the UCC Ethernet controller model and the device-tree helpers.
#include "../qe/qe_model.cpp"
#include "../qe/ucc_geth_model.cpp"
#include "../of/dt_fixture.cpp"
