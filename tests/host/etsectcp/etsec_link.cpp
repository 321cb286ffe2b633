// The eTSEC register model and the device-tree test helpers, as in tests/host/etsec.
#include "../etsec/etsec_model.cpp"
#include "../etsec/etsec_hw_link.cpp"
#include "../etsec/dt_fixture_link.cpp"
