/*
 * Routes each incoming message to the handler registered for its type. Phases fill the table in
 * the session, and dispatch_loop then pulls packets through the operations the packet layer handed
 * in, so dispatch_set_packet_ops must run before the loop. Handlers steer the loop through *done
 * or by ending the session.
 */
#include "ssh/transport/SshDispatch.h"

#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kMsgUnimplemented = 3;

bool ValidType(int type)
{
    return type >= 0 && type < kSshDispatchSize;
}

bool SessionEnded(const SSHVars* ctx)
{
    return ctx->state >= SSH_STATE_DISCONNECTED;
}

const SshPacketOps& PacketOps(SSHVars* ctx)
{
    // The operations are null until the packet layer sets them; the dereference below relies on
    // fatal not returning.
    const SshPacketOps* ops = ctx->dispatch.packet;
    if (!ops)
        fatal(ctx, SSH_ERR_PROTOCOL, "dispatch: no packet layer");
    return *ops;
}

}  // namespace

void dispatch_set_packet_ops(SSHVars* ctx, const SshPacketOps* ops)
{
    ctx->dispatch.packet = ops;
}

void dispatch_setup(SSHVars* ctx, dispatch_handler handler)
{
    for (dispatch_handler& entry : ctx->dispatch.handlers)
        entry = handler;
}

void dispatch_set_range(SSHVars* ctx, int from, int to, dispatch_handler handler)
{
    for (int type = from; type <= to; ++type)
        if (ValidType(type))
            ctx->dispatch.handlers[type] = handler;
}

void dispatch_register(SSHVars* ctx, int type, dispatch_handler handler)
{
    if (ValidType(type))
        ctx->dispatch.handlers[type] = handler;
}

int dispatch_loop(SSHVars* ctx, int mode, int* done, void* arg)
{
    const SshPacketOps& ops = PacketOps(ctx);
    for (;;) {
        uint32_t seq = 0;
        int type;
        if (mode == DISPATCH_NONBLOCK) {
            type = ops.poll_with_seq(ctx, &seq);
            if (type == 0)
                return 0;
        } else {
            type = ops.read_with_seq(ctx, &seq);
        }
        // Type 0 and negative types count as unhandled here, even if entry 0 holds a handler.
        dispatch_handler handler = type > 0 && type < kSshDispatchSize ? ctx->dispatch.handlers[type] : nullptr;
        if (handler) {
            handler(ctx, type, seq, arg);
        } else {
            ops.disconnect(ctx, "protocol error: rcvd type %d", type);
            return 0;
        }
        // Tested before the session state, so a handler that sets *done and also ends the session
        // still delivers its result.
        if (done && *done)
            return *done;
        // A handler that recorded an error on a proxy thread returns; the
        // rest of the input belongs to a session that is over.
        if (SessionEnded(ctx))
            return 0;
    }
}

void dispatch_protocol_error(SSHVars* ctx, int type, uint32_t seq, void*)
{
    log_info(ctx, "dispatch_protocol_error: type %d seq %u", type, seq);
    if (!ctx->proto20_mode)
        fatal(ctx, SSH_ERR_PROTOCOL, "protocol error");
    const SshPacketOps& ops = PacketOps(ctx);
    ops.start(ctx, kMsgUnimplemented);
    ops.add_int(ctx, seq);
    ops.send(ctx);
    ops.flush_all(ctx);
}
