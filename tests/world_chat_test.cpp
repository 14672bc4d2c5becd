// Chat: posts into the ring of six with server-wide ids, the acknowledgement
// that every post gets, and fetching messages by id, checked byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "support/wire.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/map.h"

namespace {

using wire::Bytes;
using wire::capture;
using wire::sent;
using wire::sentTo;
using wire::Wire;

// Each test starts with two empty maps and the tick at 0, so ids, stamps and ring slots can be
// checked as absolute numbers.
struct WorldChat : wire::WorldTest {
    void SetUp() override
    {
        startWorld(2, 0);
    }

    // A null text leaves hasText false, which is how the no-text refusal is built. The map has to
    // match the one the user is on, or the post is refused.
    static net_request post(u32 stamp, const char* text, u32 m = 0)
    {
        net_request rq{};
        rq.uidField = NET_NO_USER;
        rq.cid = 0xFFFFFFFFu;
        rq.tag = 0x7A6;
        rq.stamp = stamp;
        rq.type = TYPE_CHAT;
        rq.map = m;
        if (text) {
            rq.hasText = true;
            // The request starts zeroed and at most 47 characters are copied, so the last of the
            // 48 text bytes stays 0.
            std::strncpy(reinterpret_cast<char*>(rq.text), text, 47);
        }
        return rq;
    }
    // Starts from a post without text and replaces the type, id and stamp. The stamp 0x55 differs
    // from those the tests post with, so a reply that echoes it belongs to this request.
    static net_request ask(u32 cid)
    {
        net_request rq = post(0, nullptr);
        rq.type = TYPE_CHATREQUEST;
        rq.stamp = 0x55;
        rq.cid = cid;
        return rq;
    }
    // Five 32-bit words. The last is the field mask, which is 0 because an acknowledgement carries
    // no fields.
    static Bytes ack(u32 stamp, u32 uid) { return Wire{}.w(0x7A6).w(stamp).w(uid).w(TYPE_CHATACK).w(0).b; }
};

}  // namespace

TEST_F(WorldChat, PostIsStoredAndAcknowledged)
{
    user* u = online(0);
    net_request rq = post(5, "hello");
    std::memcpy(rq.text + 6, "tail", 4);  // bytes after the terminator travel too
    net_chat(u, rq);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ack(5, u->uid));
    EXPECT_EQ(sentTo[0], net_replyAddr);
    const frequency* f = u->frequency;
    // Ids count from 0, so the first stored post has id 0, while chatIndex already points at the
    // next slot to write.
    EXPECT_EQ(f->chatCid[0], 0);
    EXPECT_EQ(f->chatUid[0], u->uid);
    // Comparing the full 48 bytes catches a copy that stops at the terminator; a string comparison
    // would miss the tail.
    EXPECT_EQ(std::memcmp(f->chatText[0], rq.text, 48), 0);
    EXPECT_EQ(f->chatIndex, 1);
    EXPECT_EQ(chat_total, 1u);
    EXPECT_EQ(u->chatStamp, 5u);

    sent.clear();
    net_chatRequest(u, ask(0));
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected = Wire{}
                         .w(0x7A6)
                         .w(0x55)
                         .w(u->uid)
                         .w(TYPE_CHATMESSAGE)
                         .w(FIELD_UID | FIELD_TEXT | FIELD_CID)
                         .w(u->uid)
                         .raw(rq.text, 48)
                         .w(0)
                         .b;
    // Seven words of 4 bytes plus 48 bytes of text make 76.
    EXPECT_EQ(sent[0].size(), 76u);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(sentTo[0], net_replyAddr);
}

// Every refused post is acknowledged exactly like a stored one.
TEST_F(WorldChat, RefusedPostsAreAcknowledgedButNotStored)
{
    struct Case {
        const char* name;
        u32 userMap;
        bool placed;
        net_request rq;
    };
    // A login leaves chatStamp at 0, so a post with stamp 0 counts as a repeat. In the third case
    // the user is on map 1 but the post names map 0.
    const Case cases[] = {
        {"no text", 0, true, post(5, nullptr)},
        {"stamp 0 right after login", 0, true, post(0, "hi")},
        {"another map", 1, true, post(5, "hi", 0)},
        {"in no frequency", 0, false, post(5, "hi", 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        user* u = online(c.userMap);
        // Removal clears the user's frequency pointer, which is why the ring check below is
        // guarded.
        if (!c.placed)
            map_removeUser(c.userMap, u);
        net_chat(u, c.rq);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], ack(c.rq.stamp, u->uid));
        EXPECT_EQ(chat_total, 0u);
        // A refused post does not record its stamp, so the same stamp can still be accepted later.
        EXPECT_EQ(u->chatStamp, 0u);
        if (u->frequency) {
            EXPECT_EQ(u->frequency->chatCid[0], -1);
        }
    }
}

TEST_F(WorldChat, RepeatedStampIsAcknowledgedTwiceAndStoredOnce)
{
    user* u = online(1);
    net_chat(u, post(9, "once", 1));
    // Same stamp, different text: finding "once" in slot 0 shows that the first post is kept and
    // not replaced.
    net_chat(u, post(9, "again", 1));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(chat_total, 1u);
    EXPECT_EQ(u->frequency->chatIndex, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(u->frequency->chatText[0]), "once");
}

TEST_F(WorldChat, SeventhMessageOverwritesTheFirst)
{
    user* u = online(0);
    // Stamps start at 1 because 0 would match the login value and be refused. Each message's id is
    // therefore its stamp minus one.
    for (u32 i = 1; i <= 7; ++i)
        net_chat(u, post(i, "m"));
    const frequency* f = u->frequency;
    // Six posts fill slots 0 to 5 and wrap the index to 0. The seventh, id 6, goes into slot 0 and
    // moves the index to 1.
    EXPECT_EQ(f->chatIndex, 1);
    const i32 ids[FREQ_CHATS] = {6, 1, 2, 3, 4, 5};
    for (int s = 0; s < FREQ_CHATS; ++s)
        EXPECT_EQ(f->chatCid[s], ids[s]);

    sent.clear();
    net_chatRequest(u, ask(0));
    EXPECT_TRUE(sent.empty());
    net_chatRequest(u, ask(6));
    ASSERT_EQ(sent.size(), 1u);
    // The id follows five header words (20 bytes), the uid (4) and the text (48), so it sits at
    // offset 72.
    EXPECT_EQ(le32_read(sent[0].data() + 72), 6u);
}

TEST_F(WorldChat, FrequenciesShareTheIdCounter)
{
    user* a = online(0);
    user* b = online(1);
    net_chat(a, post(1, "a", 0));
    // Stamps are kept per user, so b's stamp 1 is not a repeat of a's.
    net_chat(b, post(1, "b", 1));
    net_chat(a, post(2, "a", 0));
    EXPECT_EQ(a->frequency->chatCid[0], 0);
    EXPECT_EQ(a->frequency->chatCid[1], 2);
    EXPECT_EQ(b->frequency->chatCid[0], 1);

    sent.clear();
    net_chatRequest(a, ask(1));  // another frequency's message
    EXPECT_TRUE(sent.empty());
}

// Without a CID field the request asks for -1, the mark of a slot that never
// held a message.
TEST_F(WorldChat, RequestForMinusOneMatchesANeverUsedSlot)
{
    user* u = online(0);
    // Five posts leave slot 5 unused, still holding id -1 for the request below to match.
    for (u32 i = 1; i <= 5; ++i)
        net_chat(u, post(i, "m"));
    sent.clear();
    net_chatRequest(u, ask(0xFFFFFFFFu));
    ASSERT_EQ(sent.size(), 1u);
    const u8 zeros[48] = {};
    Bytes expected = Wire{}
                         .w(0x7A6)
                         .w(0x55)
                         .w(u->uid)
                         .w(TYPE_CHATMESSAGE)
                         .w(FIELD_UID | FIELD_TEXT | FIELD_CID)
                         .w(0)
                         .raw(zeros, 48)
                         .w(0xFFFFFFFFu)
                         .b;
    EXPECT_EQ(sent[0], expected);

    // The sixth post takes the last unused slot, so no -1 is left in the ring and the same request
    // now goes unanswered.
    net_chat(u, post(6, "m"));
    sent.clear();
    net_chatRequest(u, ask(0xFFFFFFFFu));
    EXPECT_TRUE(sent.empty());
}

TEST_F(WorldChat, RequestFromAUserInNoFrequencyGetsNoReply)
{
    user* u = online(0);
    net_chat(u, post(1, "m"));
    // The message stays in the frequency's ring, but a request searches the requester's own
    // frequency and this user no longer has one.
    map_removeUser(0, u);
    sent.clear();
    net_chatRequest(u, ask(0));
    EXPECT_TRUE(sent.empty());
}
