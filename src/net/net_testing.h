// What tests and fuzz targets reach of the network area beyond its headers.
// Production code never includes this header.
#pragma once
#include "platform/types.h"

// Size of a field by its bit; 0 for the bits that name no field and for the
// three lists, which the parse gives no bytes.
int net_fieldSize(u32 bit);

// Cost of all the unconfirmed sessions, in tenths of a stream.
int session_allCost();
