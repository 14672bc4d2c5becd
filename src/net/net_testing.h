// What tests and fuzz targets reach of the network area beyond its headers.
// Production code never includes this header.
#pragma once
#include "platform/types.h"

// Size of a field by its bit; 0 for the bits that name no field and for the
// three lists, which the parse gives no bytes.
int net_fieldSize(u32 bit);

// Cost of all the unconfirmed sessions, in tenths of a stream.
int session_allCost();

// (account, address) entries held.
int throttle_entriesForTest();
// Registration buckets held (addresses and /24s).
int throttle_registerBucketsForTest();
// The throttle's sweep over every table at once, as at `now`.
void throttle_sweepAllForTest(u32 now);

// Waits for the pass in flight and ends the sender threads (they start again
// with the next pass).
void net_senderStop();
// Makes every start of a sender thread fail.
void net_refuseThreadsForTest(bool refuse);
// While held, a pass handed to the sender thread waits there.
void net_holdSenderForTest(bool hold);
