// The close states of the session channel as a table: from a state of its
// two halves, its flags and its buffers, one event gives the next states,
// the messages sent to the host, the client streams closed and, for events
// that make no sense in that state, error 113 with its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshChannelTestHost.h"

namespace {

using ssh_test::HostMessage;
using ssh_test::LoopHost;

// Each value stands for one call made by Apply. DeadCheck and DeadCheckSend both reach
// chan_dead_check and differ only in its last argument, 0 or 1, which decides whether the check
// may send CLOSE itself.
enum class Event {
    ReadFailed,
    IbufEmpty,
    GotEof,
    ObufEmpty,
    WriteFailed,
    GotClose,
    EmitEof,
    EmitClose,
    DeadCheck,
    DeadCheckSend,
};

// The defaults describe a freshly opened channel with empty buffers, so a row names only what
// differs from that.
struct Before {
    uint32_t istate = CHAN_INPUT_OPEN;
    uint32_t ostate = CHAN_OUTPUT_OPEN;
    uint32_t flags = 0;
    uint32_t input = 0;  // bytes buffered in each buffer
    uint32_t output = 0;
    uint32_t extended = 0;
    uint32_t compat = 0;
    // Kept apart from flags because the test applies it through chan_set_dead and not by writing a
    // field.
    bool zombie = false;
};

// The first three members have no default, so a row must state both halves and the flags even when
// the event leaves them unchanged.
struct After {
    uint32_t istate;
    uint32_t ostate;
    uint32_t flags;
    // Message types in the order the host reads them. The whole list is compared, so an empty one
    // asserts that the event sent nothing.
    std::vector<int> sent;
    bool stdinOpen = true;
    bool stdoutOpen = true;
    std::string error;  // "" when the event is in order
    // Stays -1 for events that give no answer, and the comparison is then skipped.
    int dead = -1;      // the dead check's answer
};

struct Case {
    const char* name;
    Before before;
    Event event;
    After after;
};

constexpr uint32_t kOpenI = CHAN_INPUT_OPEN;
constexpr uint32_t kDrainI = CHAN_INPUT_WAIT_DRAIN;
constexpr uint32_t kClosedI = CHAN_INPUT_CLOSED;
constexpr uint32_t kOpenO = CHAN_OUTPUT_OPEN;
constexpr uint32_t kDrainO = CHAN_OUTPUT_WAIT_DRAIN;
constexpr uint32_t kClosedO = CHAN_OUTPUT_CLOSED;
constexpr int kEof = SSH2_MSG_CHANNEL_EOF;
constexpr int kClose = SSH2_MSG_CHANNEL_CLOSE;

Before State(uint32_t istate, uint32_t ostate, uint32_t flags = 0)
{
    Before before;
    before.istate = istate;
    before.ostate = ostate;
    before.flags = flags;
    return before;
}

// Takes its argument by value and returns the changed copy, so it can wrap State() inside a row.
// It overwrites all three lengths but leaves compat and zombie as they were.
Before With(Before before, uint32_t input, uint32_t output, uint32_t extended)
{
    before.input = input;
    before.output = output;
    before.extended = extended;
    return before;
}

std::vector<Case> Cases()
{
    // Both halves are open here, which would normally mean alive, so a dead answer of 1 can come
    // only from the zombie mark.
    Before zombie = State(kOpenI, kOpenO);
    zombie.zombie = true;
    // Both halves are closed and CLOSE has been received, which elsewhere in the table is enough
    // for a dead answer. The 5 extended bytes together with the compat flag must hold the channel
    // back: the expected answer is 0 and no CLOSE goes out.
    Before lateExtended = With(State(kClosedI, kClosedO, CHAN_CLOSE_RCVD), 0, 0, 5);
    lateExtended.compat = SSH_BUG_EXTDATA_AFTER_EOF;
    const uint32_t closeFlags = CHAN_CLOSE_SENT | CHAN_CLOSE_RCVD;
    // The second brace group of a row reads istate, ostate, flags, sent, stdinOpen, stdoutOpen,
    // error, dead. Error rows state the resulting halves too, since an error need not leave them
    // untouched: the second CLOSE is reported, yet it still moves the input from open to closed
    // and closes stdin. Rows that start in a draining or closed state expect the streams open
    // unless the event itself closes them, because that state is written directly and no earlier
    // event ran.
    return {
        // Local input ends.
        {"read failure starts draining the input", State(kOpenI, kOpenO), Event::ReadFailed,
         {kDrainI, kOpenO, 0, {}, false, true, ""}},
        {"read failure while draining", State(kDrainI, kOpenO), Event::ReadFailed,
         {kDrainI, kOpenO, 0, {}, true, true, "channel 0: chan_read_failed for istate 1"}},
        {"drained input sends EOF", State(kDrainI, kOpenO), Event::IbufEmpty,
         {kClosedI, kOpenO, CHAN_EOF_SENT, {kEof}, true, true, ""}},
        {"drained input after CLOSE sent sends no EOF", State(kDrainI, kOpenO, CHAN_CLOSE_SENT), Event::IbufEmpty,
         {kClosedI, kOpenO, CHAN_CLOSE_SENT, {}, true, true, ""}},
        {"input empty reported with bytes left", With(State(kDrainI, kOpenO), 3, 0, 0), Event::IbufEmpty,
         {kDrainI, kOpenO, 0, {}, true, true, "channel 0: chan_ibuf_empty for non empty buffer"}},
        {"input empty reported while open", State(kOpenI, kOpenO), Event::IbufEmpty,
         {kOpenI, kOpenO, 0, {}, true, true, "channel 0: chan_ibuf_empty for istate 0"}},
        // The host ends its output.
        {"EOF with nothing buffered closes the output", State(kOpenI, kOpenO), Event::GotEof,
         {kOpenI, kClosedO, CHAN_EOF_RCVD, {}, true, false, ""}},
        {"EOF with output buffered drains it first", With(State(kOpenI, kOpenO), 0, 10, 0), Event::GotEof,
         {kOpenI, kDrainO, CHAN_EOF_RCVD, {}, true, true, ""}},
        {"EOF with stderr output buffered drains it first", With(State(kOpenI, kOpenO), 0, 0, 10), Event::GotEof,
         {kOpenI, kDrainO, CHAN_EOF_RCVD, {}, true, true, ""}},
        {"drained output closes the client's stdout", State(kOpenI, kDrainO, CHAN_EOF_RCVD), Event::ObufEmpty,
         {kOpenI, kClosedO, CHAN_EOF_RCVD, {}, true, false, ""}},
        {"output empty reported with bytes left", With(State(kOpenI, kDrainO), 0, 4, 0), Event::ObufEmpty,
         {kOpenI, kDrainO, 0, {}, true, true, "channel 0: chan_obuf_empty for non empty buffer"}},
        {"output empty reported while open", State(kOpenI, kOpenO), Event::ObufEmpty,
         {kOpenI, kOpenO, 0, {}, true, true, "channel 0: internal error: obuf_empty for ostate 0"}},
        {"write failure closes the output and drops what is buffered", With(State(kOpenI, kOpenO), 0, 9, 0),
         Event::WriteFailed, {kOpenI, kClosedO, 0, {}, true, false, ""}},
        {"write failure while draining", State(kOpenI, kDrainO), Event::WriteFailed,
         {kOpenI, kClosedO, 0, {}, true, false, ""}},
        {"write failure after the output closed", State(kOpenI, kClosedO), Event::WriteFailed,
         {kOpenI, kClosedO, 0, {}, true, true, "channel 0: chan_write_failed for ostate 3"}},
        // The host closes.
        {"CLOSE shuts the input and drains the output", State(kOpenI, kOpenO), Event::GotClose,
         {kClosedI, kDrainO, CHAN_CLOSE_RCVD, {}, false, true, ""}},
        {"CLOSE while keystrokes drain sends EOF at once", With(State(kDrainI, kOpenO), 6, 0, 0), Event::GotClose,
         {kClosedI, kDrainO, CHAN_CLOSE_RCVD | CHAN_EOF_SENT, {kEof}, true, true, ""}},
        {"CLOSE after the input closed", State(kClosedI, kClosedO, CHAN_EOF_SENT), Event::GotClose,
         {kClosedI, kClosedO, CHAN_EOF_SENT | CHAN_CLOSE_RCVD, {}, true, true, ""}},
        {"second CLOSE", State(kOpenI, kDrainO, CHAN_CLOSE_RCVD), Event::GotClose,
         {kClosedI, kDrainO, CHAN_CLOSE_RCVD, {}, false, true, "channel 0: protocol error: close rcvd twice"}},
        // The client's messages.
        {"EOF while the input is open", State(kOpenI, kOpenO), Event::EmitEof,
         {kOpenI, kOpenO, 0, {}, true, true, "channel 0: cannot send eof for istate 0"}},
        {"CLOSE with both halves closed", State(kClosedI, kClosedO), Event::EmitClose,
         {kClosedI, kClosedO, CHAN_CLOSE_SENT, {kClose}, true, true, ""}},
        {"CLOSE while the output is open", State(kClosedI, kOpenO), Event::EmitClose,
         {kClosedI, kOpenO, 0, {}, true, true, "channel 0: cannot send close for istate/ostate 3/0"}},
        {"CLOSE twice", State(kClosedI, kClosedO, CHAN_CLOSE_SENT), Event::EmitClose,
         {kClosedI, kClosedO, CHAN_CLOSE_SENT, {}, true, true, "channel 0: already sent close"}},
        // The dead test.
        {"half open is alive", State(kClosedI, kDrainO, CHAN_CLOSE_RCVD), Event::DeadCheckSend,
         {kClosedI, kDrainO, CHAN_CLOSE_RCVD, {}, true, true, "", 0}},
        {"CLOSE received is almost dead without sending", State(kClosedI, kClosedO, CHAN_CLOSE_RCVD),
         Event::DeadCheck, {kClosedI, kClosedO, CHAN_CLOSE_RCVD, {}, true, true, "", 1}},
        {"CLOSE received is dead once CLOSE is sent", State(kClosedI, kClosedO, CHAN_CLOSE_RCVD),
         Event::DeadCheckSend, {kClosedI, kClosedO, closeFlags, {kClose}, true, true, "", 1}},
        {"CLOSE sent first waits for the host's", State(kClosedI, kClosedO), Event::DeadCheckSend,
         {kClosedI, kClosedO, CHAN_CLOSE_SENT, {kClose}, true, true, "", 0}},
        {"both CLOSEs are dead", State(kClosedI, kClosedO, closeFlags), Event::DeadCheck,
         {kClosedI, kClosedO, closeFlags, {}, true, true, "", 1}},
        {"a zombie is dead", zombie, Event::DeadCheck, {kOpenI, kOpenO, 0, {}, true, true, "", 1}},
        {"stderr after EOF keeps a host with that habit alive", lateExtended, Event::DeadCheckSend,
         {kClosedI, kClosedO, CHAN_CLOSE_RCVD, {}, true, true, "", 0}},
    };
}

// Runs the one channel function that belongs to the event. It has to be called under
// ssh_run_guarded, as the table test does, so that a fatal error is caught there.
int Apply(SSHVars* ctx, ChannelEntry* c, Event event)
{
    switch (event) {
    case Event::ReadFailed:
        chan_read_failed(ctx, c);
        break;
    case Event::IbufEmpty:
        chan_ibuf_empty(ctx, c);
        break;
    case Event::GotEof:
        chan_got_ieof(ctx, c);
        break;
    case Event::ObufEmpty:
        chan_obuf_empty(ctx, c);
        break;
    case Event::WriteFailed:
        chan_write_failed(ctx, c);
        break;
    case Event::GotClose:
        chan_got_oclose(ctx, c);
        break;
    case Event::EmitEof:
        chan_emit_eof(ctx, c);
        break;
    case Event::EmitClose:
        chan_emit_close(ctx, c);
        break;
    case Event::DeadCheck:
        return chan_dead_check(ctx, c, 0);
    case Event::DeadCheckSend:
        return chan_dead_check(ctx, c, 1);
    }
    // Matches the default of After::dead for the events that have no answer.
    return -1;
}

void Fill(SSHVars* ctx, SshBuffer* buffer, uint32_t n)
{
    // The letters repeat after z, so 28 bytes would be a to z followed by a and b. A length of 0
    // leaves the buffer untouched.
    for (uint32_t i = 0; i < n; ++i)
        buffer_put_char(ctx, buffer, 'a' + static_cast<int>(i % 26));
}

TEST(SshChannelClose, EventsMoveTheHalvesAsTheTableSays)
{
    for (const Case& row : Cases()) {
        SCOPED_TRACE(row.name);
        // A new client and host for each row, so an error state or leftover bytes from one row
        // cannot reach the next.
        LoopHost loop;
        loop.Confirm();
        // The pass handles the host's confirmation, and 1 means the loop wants to go on. A failed
        // ASSERT leaves the whole test, so later rows would not run.
        ASSERT_EQ(loop.Pass(), 1);
        // Throws away what the client sent while opening the channel. Without this those messages
        // would be counted in the row's sent list.
        loop.HostReceive();
        SSHVars* ctx = loop.client.get();
        ChannelEntry* c = loop.Session();
        ASSERT_NE(c, nullptr);
        const Before& before = row.before;
        // The states are forced only after the channel was opened normally, so it already has the
        // host's channel number and its streams.
        c->istate = before.istate;
        c->ostate = before.ostate;
        c->flags = before.flags;
        ctx->compat_flags = before.compat;
        if (before.zombie)
            chan_set_dead(c);
        ASSERT_TRUE(ssh_run_guarded([&] {
            Fill(ctx, &c->input, before.input);
            Fill(ctx, &c->output, before.output);
            Fill(ctx, &c->extended, before.extended);
        }));

        int answer = -1;
        // The guard must report completion for error rows as well: a channel error is recorded in
        // the session state and text, and the call still returns normally.
        ASSERT_TRUE(ssh_run_guarded([&] { answer = Apply(ctx, c, row.event); }));
        const After& after = row.after;
        EXPECT_EQ(c->istate, after.istate);
        EXPECT_EQ(c->ostate, after.ostate);
        EXPECT_EQ(c->flags, after.flags);
        std::vector<int> sent;
        // HostReceive reads only the outgoing stream, so messages still held by the packet layer
        // have to be written there first.
        loop.Flush();
        for (const HostMessage& message : loop.HostReceive()) {
            sent.push_back(message.type);
            ssh_test::Reader reader(message.data);
            // EOF and CLOSE carry just the receiver's channel number, so the client must put the
            // host's 7 here and not its own 0, with nothing after it.
            EXPECT_EQ(reader.U32(), ssh_test::kHostChannel);
            EXPECT_EQ(reader.Left(), 0u);
        }
        EXPECT_EQ(sent, after.sent);
        // A stream counts as closed once its socket slot holds SSHSOCK_none().
        EXPECT_EQ(ctx->socks[SSH_STREAM_STDIN] != SSHSOCK_none(), after.stdinOpen);
        EXPECT_EQ(ctx->socks[SSH_STREAM_STDOUT] != SSHSOCK_none(), after.stdoutOpen);
        if (after.error.empty()) {
            EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
        } else {
            EXPECT_EQ(loop.State(), SSH_ERR_CHANNEL);
            EXPECT_EQ(loop.ErrorText(), after.error);
        }
        if (after.dead >= 0) {
            EXPECT_EQ(answer, after.dead);
        }
        // Once stdout is closed no output may stay buffered. In the write failure row with 9 bytes
        // waiting, they must be gone afterwards.
        if (!after.stdoutOpen) {
            EXPECT_EQ(buffer_len(&c->output), 0u);
        }
    }
}

// The usual end where the host ends first: exit status, EOF, CLOSE; the
// host's last output still reaches the client, then the client answers
// CLOSE, frees the channel and the loop ends.
TEST(SshChannelClose, HostEndsFirstAndTheLoopEndsAfterTheLastOutput)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    // All four messages are queued before the next pass, so that single pass has to deliver the
    // text, record the status and finish the close. The leading 0 is the client's own channel
    // number.
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, ssh_test::Payload().U32(0).Str("bye\r\n"));
    loop.HostSend(SSH2_MSG_CHANNEL_REQUEST, ssh_test::Payload().U32(0).Str("exit-status").Byte(0).U32(0));
    loop.HostSend(SSH2_MSG_CHANNEL_EOF, ssh_test::Payload().U32(0));
    loop.HostSend(SSH2_MSG_CHANNEL_CLOSE, ssh_test::Payload().U32(0));
    // A result of 0 means the loop has ended, while -1 would mean that an error or disconnect cut
    // it short.
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.TakeStdout(), "bye\r\n");
    EXPECT_EQ(loop.client->client_loop.exit_status, 0);
    EXPECT_TRUE(loop.client.host.Logged("Exit status 0"));
    // Session() looks the channel up by its number, so null shows that the table slot was emptied.
    EXPECT_EQ(loop.Session(), nullptr);
    EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
    // The client's CLOSE is the last thing it wrote before its packet layer closed.
    std::vector<HostMessage> sent = loop.HostReceive();
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().type, SSH2_MSG_CHANNEL_CLOSE);
    EXPECT_EQ(loop.client->packet.initialized, 0u);
}

// The client ends first: its stdin fails while typed bytes wait for window;
// they still go out, then EOF, and the channel waits for the host's EOF and
// CLOSE.
TEST(SshChannelClose, ClientEndsFirstAndTheChannelWaitsForTheHost)
{
    LoopHost loop;
    // A window of 4 bytes is smaller than the 10 typed below, so at most "last" can go out and "
    // words" has to wait for more window.
    loop.Confirm(4);
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    loop.Type("last words");
    ASSERT_EQ(loop.Pass(), 1);
    // Called directly to play a failed read of stdin, between two passes of the loop.
    ASSERT_TRUE(ssh_run_guarded([&] { chan_read_failed(loop.client.get(), loop.Session()); }));
    ASSERT_EQ(loop.Pass(), 1);
    // The extra pass must not finish the drain: with the window used up, the input stays in this
    // state although stdin is already closed.
    EXPECT_EQ(loop.Session()->istate, CHAN_INPUT_WAIT_DRAIN);
    EXPECT_EQ(loop.client->socks[SSH_STREAM_STDIN], SSHSOCK_none());

    // Adds 100 bytes of window, more than enough for the 6 still waiting, so the same pass can
    // also empty the input and send EOF.
    loop.HostSend(SSH2_MSG_CHANNEL_WINDOW_ADJUST, ssh_test::Payload().U32(0).U32(100));
    ASSERT_EQ(loop.Pass(), 1);
    std::vector<int> types;
    std::string data;
    // Nothing has been collected since the channel was opened, so this returns the data sent both
    // before and after the window grew.
    for (const HostMessage& message : loop.HostReceive()) {
        types.push_back(message.type);
        ssh_test::Reader reader(message.data);
        // Skips the channel number, which comes before the data string.
        reader.U32();
        if (message.type == SSH2_MSG_CHANNEL_DATA)
            data += reader.Text();
    }
    // Two DATA messages show the split at the window limit, and EOF must follow the last of them,
    // or the host would lose the end of the input.
    EXPECT_EQ(types, (std::vector<int>{SSH2_MSG_CHANNEL_DATA, SSH2_MSG_CHANNEL_DATA, SSH2_MSG_CHANNEL_EOF}));
    EXPECT_EQ(data, "last words");
    EXPECT_EQ(loop.Session()->istate, CHAN_INPUT_CLOSED);

    loop.HostSend(SSH2_MSG_CHANNEL_EOF, ssh_test::Payload().U32(0));
    loop.HostSend(SSH2_MSG_CHANNEL_CLOSE, ssh_test::Payload().U32(0));
    EXPECT_EQ(loop.Pass(), 0);
    // This host never sent an exit-status request, so the logged status is -1 and not 0.
    EXPECT_TRUE(loop.client.host.Logged("Exit status -1"));
    std::vector<HostMessage> sent = loop.HostReceive();
    // The EOF was collected above, so exactly one message may remain. A second EOF during the
    // close would fail here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, SSH2_MSG_CHANNEL_CLOSE);
}

}  // namespace
