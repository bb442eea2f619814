// Calls for a host that links the C interface into its own process (the console's local engine). They are not
// among the exported names of libquelmora.so, whose set stays as it is for every other host.
#pragma once

#include "services/capi/include/quelmora.h"

extern "C" {
// Cuts the node's file sends under way: each ends at once as an interrupted transfer, so a stop that follows
// need not wait for a whole file.
void qm_inprocess_cancel_file_sends(NodeHandle* handle);
}
