// The client side of the wire: requests built with the server's own field
// writers, server packets split by the same field table, and a UDP socket
// connected to the server.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "net/packet.h"
#include "platform/types.h"

struct clientOptions {
    std::string host = "127.0.0.1";
    u16 port = 10101;
    u32 version = 1;      // carried by logins
    int timeoutMs = 1000; // per try of a request that expects a reply
    int tries = 3;
};

// A datagram from the server, every field it may carry.
struct serverPacket {
    u32 tag, stamp, uid, type, flags;
    u32 uidField;
    u8 name[16];
    u8 hash[8];
    fashion_t fashion;
    u32 map;
    f32 x, y;
    u8 text[48];
    u32 persona[40];  // 8 entries: uid, x bits, y bits, state << 16 | seq, exp
    u32 item;
    i32 chat[6];
    u32 cid;
    i32 items[20];
    bool has(u32 bit) const { return (flags & bit) != 0; }
};

// Splits a datagram by the field table; false when the announced fields do
// not add up to its length.
bool client_parse(const u8* data, int len, serverPacket& out);

// The meaning of a reply code in words: "registered", "refused: name taken".
const char* client_replyWords(u32 type);

// Builds a user info request (type 11) in net_packet. Its UID field comes
// before Hash in the field order, so it cannot start like the other requests
// of a session (header, then Hash).
void client_buildUserInfo(u32 stamp, u32 uid, const u8 token[8], u32 who);

// Field writer the server has no use for: Seq, the low 16 bits of a word.
void client_packetSeq(u16 seq);

// A 16-byte Name or Password field holding the first 15 characters of
// `text` and zero bytes after them.
void client_textField(u8 out[16], const std::string& text);

// The text of a Name or Text field up to its first NUL, with bytes outside
// printable ASCII as \xNN.
std::string client_printable(const u8* p, std::size_t n);

// A non-blocking UDP socket connected to the server, so that only its
// datagrams arrive. Fails with one line when the host cannot be resolved.
int client_connect(const clientOptions& o);

// One datagram into `buf` without waiting: its length (`size` for one too
// long to keep), or one of these.
constexpr int CLIENT_RECV_NONE = -1;    // nothing yet
constexpr int CLIENT_RECV_FAILED = -2;  // the socket failed
int client_recvRaw(int fd, u8* buf, int size);

// Waits up to `ms` for a datagram on `fd`.
void client_wait(int fd, int ms);
void client_close(int fd);

// Many client sockets waited on at once (the bots): each added with the index
// it is reported by. POSIX waits through epoll, Windows through WSAPoll.
struct client_waitSet;
client_waitSet* client_waitSetNew();
// False when the socket cannot be added (the line says why in `err`).
bool client_waitSetAdd(client_waitSet* set, int fd, std::size_t index, std::string& err);
// Waits up to `ms` and puts the indexes of sockets with a datagram in `ready`.
void client_waitSetWait(client_waitSet* set, int ms, std::vector<std::size_t>& ready);
void client_waitSetFree(client_waitSet* set);
// Lets the process hold `want` sockets where the system has a limit it may
// raise (POSIX: the soft limit of open files).
void client_raiseSocketLimit(std::size_t want);

// Sends the datagram built in net_packet.
bool client_send(int fd);

// Receives one datagram, waiting up to `ms`. Returns false on time-out.
bool client_recv(int fd, serverPacket& out, int ms);

// Sends the request that `build` writes (given the stamp to use) and waits for
// a reply of one of the types lo..hi carrying that stamp, trying again up to
// `o.tries` times. Returns false when none came.
bool client_exchange(int fd, const clientOptions& o, u32 stamp, void (*build)(u32 stamp, const void* ctx),
                     const void* ctx, u32 lo, u32 hi, serverPacket& reply);

// A stamp for a request: random, never 0 (login resets the repeat guards
// of chat and drops to 0).
u32 client_newStamp();
