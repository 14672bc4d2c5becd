// The server's UDP socket.
#pragma once
#include "platform/types.h"
#include "platform/udp.h"

extern int server;  // the socket descriptor

int net_init();
int net_kill();

// Waits at most `waitMs` for one datagram and returns its length (1 to
// `size`); 0 when none came, on an error, for an empty datagram, or when it
// was longer than `size` (it is then gone whole). Datagrams are taken from
// the socket in batches and handed out one per call, in arrival order. Before
// it reads the socket again, and always before it waits, every datagram
// queued by net_send leaves.
int net_recv(int sock, u8* buf, int size, sys_addr& from, int waitMs);

// Queues one datagram for `to`; it leaves, in order with every other, at the
// next net_flush (net_recv flushes, and so does a full queue). Returns `len`.
// A failed or short send is reported when it leaves.
int net_send(int sock, const u8* data, int len, const sys_addr& to);
// Sends every queued datagram.
void net_flush();

// The datagrams of one pass of the world tick. Between net_passBegin and
// net_passEnd, net_send keeps every datagram of the pass; net_passEnd sends
// them all, a large pass split among a few sender threads at the boundaries
// between recipients (each recipient's datagrams leave in order, from one
// thread), and returns once every one has left. net_passBegin first sends
// what was queued before, so replies leave ahead of the pass.
void net_passBegin();
void net_passEnd();
// Reports the outcome of one send of `len` bytes that sent `sent` (-1: none).
// Returns `sent`.
int net_reportSend(int sent, int len);

// Tests capture outgoing datagrams instead of sending them when a hook is set.
using net_sendHookFn = void (*)(const u8* data, int len, const sys_addr& to);
void net_setSendHook(net_sendHookFn hook);

// Source address of the datagram being handled: where its reply goes.
extern sys_addr net_replyAddr;

// Descriptor that wakes a waiting net_recv (written by the signal handler).
extern int net_wakeFd;
