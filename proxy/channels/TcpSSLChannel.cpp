/*
 * Carries TLS between a socket and its caller by passing ciphertext through two memory BIOs.
 * Received bytes go through FeedInput into the input BIO, and ReadFromSsl then takes out whatever
 * plaintext they complete. Outgoing records collect in the output BIO, TakeRecords moves them into
 * the held output inherited from CTcpChannel, and SendHeld or Flush puts them on the socket.
 * processBytes, processPending, writeAvailable and queueWrite do this without waiting, while read
 * and write may block in 100 ms steps. m_error is the shared verdict: once SslCheck or a failed
 * step sets it, the later reads and writes fail.
 */
#include "proxy/channels/TcpSSLChannel.h"

#include <algorithm>
#include <cstdarg>
#include <new>
#include <openssl/err.h>

#include "platform/SocketErrors.h"
#include "proxy/channels/ChannelContext.h"
#include "proxy/channels/CryptoSetup.h"
#include "proxy/channels/OpenSslErrors.h"
#include "runtime/LogLevel.h"
#include "runtime/TcpSocket.h"
#include "runtime/WsaErrorText.h"

namespace {

// Tags that CaptureRaw puts on captured ciphertext: the first for bytes from the peer, the second
// for records on their way to it.
constexpr char kDirtyIn[] = "Dirty SSL in";
constexpr char kDirtyOut[] = "Dirty SSL out";
// A TLS record header: type, version (2 bytes), length (2 bytes).
constexpr long kRecordHeaderSize = 5;

// The value is a bit mask that mixes the side with the kind of event, so the bits are tested one
// by one instead of comparing the whole value.
const char* HandshakeSide(int where)
{
    if (where & SSL_ST_CONNECT)
        return "SSL_connect";
    if (where & SSL_ST_ACCEPT)
        return "SSL_accept";
    return "undefined";
}

}  // namespace

// Shared by the channels of all threads, hence atomic. A channel reads it when its first input
// arrives, so a change does not move a deadline that is already set.
std::atomic<int> CTcpSSLChannel::s_handshakeTimeLimitMs{CTcpSSLChannel::kHandshakeTimeLimitMs};

// Traces OpenSSL's handshake steps, failures and alerts, named by the
// channel's peer; OpenSSL calls it from inside the channel's own calls.
void SslInfoCallback(const SSL* ssl, int where, int value)
{
    // Open stores the channel here and the destructor clears it again, so null is possible and the
    // lines below fall back to the application's log.
    const auto* channel = static_cast<const CTcpSSLChannel*>(SSL_get_app_data(ssl));
    IApplicationLog* log = channel && channel->GetContext() ? channel->GetContext() : CurrentApplicationLog();
    if (!log || log->CurrentLogLevel() < LOG_DEBUG)
        return;
    const char* name = channel ? channel->PeerText() : "Unknown";
    // An exit value below 0 is not logged as a failure: over memory BIOs it is the ordinary result
    // when the handshake needs more bytes from the peer.
    if (where & SSL_CB_LOOP)
        log->Log(LOG_DEBUG, "%s: SSLInfo: (%s) %s", name, HandshakeSide(where), SSL_state_string_long(ssl));
    else if ((where & SSL_CB_EXIT) && value == 0)
        log->Log(LOG_DEBUG, "%s: SSLInfo: (%s) failed in %s", name, HandshakeSide(where), SSL_state_string_long(ssl));
    else if (where & SSL_CB_ALERT)
        log->Log(LOG_DEBUG, "%s: SSLInfo: %s alert: %s:%s", name, (where & SSL_CB_READ) ? "Got" : "Send",
                 SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
}

CTcpSSLChannel* CTcpSSLChannel::Create(IChannelContext* context, CTcpSocket* socket)
{
    auto* channel = new (std::nothrow) CTcpSSLChannel(context, socket);
    // The result of Open is visible only in m_ssl, which stays null on failure; the reading and
    // writing methods test it before they use OpenSSL.
    if (channel)
        channel->Open();
    return channel;
}

CTcpSSLChannel::CTcpSSLChannel(IChannelContext* context, CTcpSocket* socket) : CTcpChannel(context, socket)
{
}

void CTcpSSLChannel::Open()
{
    // OpenSSL's error queue belongs to the thread, not to the connection. Entries left by earlier
    // work would otherwise be logged below as the reason for this failure.
    ERR_clear_error();
    // Held locally until the setup is complete, so an early return frees the connection object and
    // leaves m_ssl null.
    std::unique_ptr<SSL, SslFree> ssl(NewServerSsl());
    if (!ssl) {
        Log(LOG_ERROR, "%s: Unable to create the SSL connection%s", PeerText(),
            HasSslServerContext() ? "" : ": no SSL server context");
        LogOpenSslErrors(GetContext(), LOG_ERROR);
        return;
    }
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    if (!input || !output) {
        Log(LOG_ERROR, "Out of memory CTcpSSLChannel()");
        // BIO_free accepts null, so this releases whichever of the two was made.
        BIO_free(input);
        BIO_free(output);
        ERR_clear_error();
        return;
    }
    BIO_set_close(input, BIO_CLOSE);
    BIO_set_close(output, BIO_CLOSE);
    // Lets SslInfoCallback find its way back to this channel, so it is set before the callback is
    // installed.
    SSL_set_app_data(ssl.get(), this);
    // Ownership of both BIOs passes to the connection object here. The members set below are plain
    // pointers into it and must not be freed separately.
    SSL_set_bio(ssl.get(), input, output);
    SSL_set_accept_state(ssl.get());
    SSL_set_info_callback(ssl.get(), &SslInfoCallback);
    m_input = input;
    m_output = output;
    // Assigned last, so a non-null m_ssl means that the BIOs, the accept state and the callback
    // are all in place.
    m_ssl = std::move(ssl);
}

CTcpSSLChannel::~CTcpSSLChannel()
{
    if (!m_ssl)
        return;
    // After a fatal error OpenSSL must not be asked to shut down, and a
    // handshake that never finished gets no close_notify.
    if (!m_error && !SSL_in_init(m_ssl.get())) {
        int before = SSL_get_shutdown(m_ssl.get());
        ERR_clear_error();
        // SSL_shutdown only writes the close_notify into the output BIO; TakeRecords and SendHeld
        // below have to carry it to the socket. A result of 0 means the peer's own close_notify
        // has not been seen, and nothing here waits for it.
        int result = SSL_shutdown(m_ssl.get());
        Log(LOG_DEBUG, "%s: SSL shutdown state: %d, result: %d", PeerText(), before, result);
        // The alert goes only if the socket takes it now: a peer that stopped
        // reading must not hold the thread that ends its link.
        if (TakeRecords() && SendHeld() == 0)
            Log(LOG_DEBUG, "%s: SSL shutdown sent close_alert", PeerText());
    }
    // Cleared before the connection object is freed, so that a callback during the freeing cannot
    // reach a channel that is being destroyed.
    SSL_set_app_data(m_ssl.get(), nullptr);
    m_ssl.reset();
    ERR_clear_error();
}

void CTcpSSLChannel::SetHandshakeTimeLimitForTesting(int milliseconds)
{
    s_handshakeTimeLimitMs.store(milliseconds > 0 ? milliseconds : kHandshakeTimeLimitMs);
}

int CTcpSSLChannel::WaitReadable(int ms)
{
    if (!Socket())
        return 0;
    if (Socket()->WaitReadable(ms) == 1)
        return 1;
    // Peeking is limited to a finished handshake, because SSL_peek would otherwise try to drive
    // the handshake itself.
    if (!m_ssl || m_error || !SSL_is_init_finished(m_ssl.get()))
        return 0;
    char byte;
    ERR_clear_error();
    // Peeking deciphers a buffered record if need be but leaves the byte in OpenSSL, so the next
    // read still delivers it.
    int result = SSL_peek(m_ssl.get(), &byte, 1);
    SslCheck(result);
    return result == 1 ? 1 : 0;
}

// Either of two stores is enough: SSL_pending counts deciphered bytes that did not fit the last
// buffer, and RecordBuffered finds a whole record that is still enciphered.
int CTcpSSLChannel::HasPendingInput()
{
    if (!m_ssl || m_error)
        return 0;
    // OpenSSL takes a record from the BIO only when it reads on, and takes
    // all it can when it runs short: after a read what the BIO holds starts
    // at a record boundary.
    return SSL_pending(m_ssl.get()) > 0 || RecordBuffered() ? 1 : 0;
}

bool CTcpSSLChannel::RecordBuffered() const
{
    // While OpenSSL holds the first part of a record, the input BIO begins
    // in the middle of that record and its first bytes are no header.
    if (SSL_has_pending(m_ssl.get()))
        return false;
    char* data = nullptr;
    // This yields a pointer into the BIO's memory without consuming anything, so OpenSSL still
    // finds the header when it reads.
    long length = BIO_get_mem_data(m_input, &data);
    if (length < kRecordHeaderSize || !data)
        return false;
    // The length is big-endian and excludes the header: bytes 0x01 and 0x2C give 300, so the
    // record is whole once the BIO holds 305 bytes. The casts keep a byte of 0x80 or more from
    // turning negative.
    long recordLength = (static_cast<unsigned char>(data[3]) << 8) | static_cast<unsigned char>(data[4]);
    return length >= kRecordHeaderSize + recordLength;
}

int CTcpSSLChannel::processBytes(char* buffer, int length, int capacity, bool& endOfFile)
{
    endOfFile = false;
    Log(LOG_DEBUG, "%s: SSLTrace:processBytes entry. Bytes: %d, SSL State: %d", PeerText(), length, StateNumber());
    int result = 0;
    if (!m_ssl || !buffer || capacity <= 0 || length < 0) {
        endOfFile = true;
    } else if (length == 0) {
        // The socket's read ended with no bytes: the peer closed its side.
        endOfFile = true;
        Log(LOG_DEBUG, "%s: SSLTrace:read link reported end-of-file", PeerText());
    } else if (!FeedInput(buffer, length)) {
        endOfFile = true;
    } else {
        // The same buffer serves as input and output. That works because FeedInput has already
        // copied the ciphertext into the BIO before plaintext is written over it.
        result = FinishStep(ReadFromSsl(buffer, capacity, false), endOfFile);
    }
    Log(LOG_DEBUG, "%s: SSLTrace:processBytes exit. Bytes: %d. eof: %d, SSL State: %d", PeerText(), result,
        endOfFile ? 1 : 0, StateNumber());
    return result;
}

// Needs no new input, so it can be repeated while HasPendingInput returns 1.
int CTcpSSLChannel::processPending(char* buffer, int capacity, bool& endOfFile)
{
    endOfFile = false;
    if (!m_ssl || !buffer || capacity <= 0) {
        endOfFile = true;
        return 0;
    }
    return FinishStep(ReadFromSsl(buffer, capacity, false), endOfFile);
}

int CTcpSSLChannel::FinishStep(int plaintext, bool& endOfFile)
{
    // Tested before the plaintext count: bytes deciphered ahead of a TLS error in the same step
    // are dropped and the link ends.
    if (m_error) {
        Log(LOG_ERROR, "%s: Reported SSL error", PeerText());
        endOfFile = true;
        return 0;
    }
    // Plaintext that arrived together with the close_notify is delivered without end of file; a
    // later step that yields none reports the end.
    if (plaintext == 0 && (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN)) {
        Log(LOG_DEBUG, "%s: SSLTrace:read: SSL shutdown close_alert received", PeerText());
        endOfFile = true;
    }
    return plaintext;
}

int CTcpSSLChannel::read(char* buffer, int size, bool& endOfFile)
{
    // Starts as failure, so a break that sets no other result, like a call with unusable
    // arguments, returns -1.
    int result = -1;
    int total = 0;
    endOfFile = false;
    Log(LOG_DEBUG, "%s: SSLTrace:read entry. SSL State: %d", PeerText(), StateNumber());
    // Fixed once for the whole call, so a peer that sends a record in small pieces does not gain
    // new time with each piece.
    Clock::time_point readLimit = Clock::now() + std::chrono::milliseconds(kPartialRecordWaitMs);
    for (int iteration = 0; m_ssl && buffer && size > 0 && iteration < kMaxReadIterations; ++iteration) {
        endOfFile = false;
        if (ShouldGiveUp())
            break;
        bool socketEnded = false;
        int socketResult = 0;
        bool received = Socket()->WaitReadable(kWaitMs) == 1 &&
                        ReceiveIntoSsl(readLimit, endOfFile, socketEnded, socketResult);
        // Runs even when nothing was received, since OpenSSL or the input BIO may still hold bytes
        // from an earlier call. Handshake replies are also sent from here.
        if (total < size)
            total += ReadFromSsl(buffer + total, size - total, true);
        // Plaintext goes out first; a close or failure of the socket that
        // came with it shows again at the next read.
        if (total > 0 && !m_error) {
            endOfFile = false;
            result = total;
            break;
        }
        // Checked only after OpenSSL had its chance at the last bytes. The result is that of Recv:
        // 0 comes with endOfFile set, a failure without it.
        if (socketEnded) {
            result = socketResult;
            break;
        }
        if (m_error) {
            Log(LOG_ERROR, "%s: Reported SSL error", PeerText());
            break;
        }
        // Here a close_notify ends the read with -1 and endOfFile false, whereas processBytes
        // reports it as end of file.
        if (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN) {
            Log(LOG_DEBUG, "%s: SSLTrace:read: SSL shutdown close_alert received", PeerText());
            break;
        }
        // During the handshake an idle wait does not end the read: the loop goes on until
        // plaintext, a failure, a stop or the handshake deadline ends it.
        if (HandshakeRunning()) {
            if (HandshakeExpired()) {
                Log(LOG_ERROR, "%s: SSL handshake not completed within %d seconds", PeerText(),
                    s_handshakeTimeLimitMs.load() / 1000);
                break;
            }
            continue;
        }
        // Nothing came, or a record still incomplete has had its time: the
        // completion port brings the rest.
        if (!received || Clock::now() >= readLimit) {
            // With endOfFile false, 0 tells the caller that the link is still open and may be read
            // again.
            result = 0;
            break;
        }
    }
    // The level is tested here as well as in Log, because the state text in the arguments would
    // otherwise be looked up on every read.
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSLTrace:read exit: Bytes %d eof: %d SSL state: %s (%d)", PeerText(), result,
            endOfFile ? 1 : 0, m_ssl && !SSL_is_init_finished(m_ssl.get()) ? SSL_state_string_long(m_ssl.get()) : "",
            StateNumber());
    return result;
}

bool CTcpSSLChannel::ReceiveIntoSsl(Clock::time_point readLimit, bool& endOfFile, bool& socketEnded,
                                    int& socketResult)
{
    bool received = false;
    // Only what has already arrived: whether to wait for more is read's
    // decision, once OpenSSL has had a chance to turn this into plaintext.
    // (The first bytes of a large record may already sit inside OpenSSL, so
    // the input BIO cannot always tell when the record is complete.)
    do {
        // The room caps the receive: with 1000 bytes left, Recv is asked for 1000 and not for
        // kReceiveSize. Without it the memory BIO would simply keep growing.
        int room = kMaxBufferedInput - static_cast<int>(BIO_ctrl_pending(m_input));
        if (room <= 0)
            break;
        char chunk[kReceiveSize];
        int count = Socket()->Recv(chunk, std::min(room, kReceiveSize));
        if (count > 0) {
            Log(LOG_VERBOSE, "%s: SSLTrace:read SSL passing %d bytes to SSL engine", PeerText(), count);
            FeedInput(chunk, count);
            received = true;
            // One whole record is enough. Returning now lets read empty the BIO through OpenSSL
            // before more is received.
            if (RecordBuffered())
                break;
            // In a do loop this jumps to the condition at the bottom, so the time limit and the
            // zero-wait test decide whether another receive follows.
            continue;
        }
        // Reported apart from the return value, which stays true if an earlier pass brought bytes,
        // so read can deliver their plaintext first.
        socketEnded = true;
        socketResult = count;
        if (count == 0) {
            endOfFile = true;
            Log(LOG_DEBUG, "%s: SSLTrace:read link reported end-of-file", PeerText());
        } else {
            // Fetched before logging, which could make calls that change the socket's last error.
            int error = LastSocketError();
            Log(LOG_DEBUG, "%s: SSLTrace:read link reported error: %s (%d)", PeerText(), WsaErrorText(error), error);
        }
        break;
    } while (!ReadTimeSpent(readLimit) && Socket()->WaitReadable(0) == 1);
    return received;
}

// A slow sender must not hold the worker: the handshake has its time limit,
// a read after it kPartialRecordWaitMs.
bool CTcpSSLChannel::ReadTimeSpent(Clock::time_point readLimit) const
{
    if (ShouldGiveUp())
        return true;
    // While the handshake runs, readLimit does not count, because several round trips may need
    // longer than kPartialRecordWaitMs.
    return HandshakeRunning() ? HandshakeExpired() : Clock::now() >= readLimit;
}

bool CTcpSSLChannel::FeedInput(const char* data, int length)
{
    CaptureRaw(kDirtyIn, data, length, true);
    // SSL_in_init is already true for a fresh connection, so the flag is what ties the deadline to
    // the first input and keeps later input from pushing it back.
    if (HandshakeRunning() && !m_handshakeStarted) {
        m_handshakeStarted = true;
        m_handshakeDeadline = Clock::now() + std::chrono::milliseconds(s_handshakeTimeLimitMs.load());
    }
    int written = BIO_write(m_input, data, length);
    if (written == length)
        return true;
    Log(LOG_ERROR, "%s: SSL read error: is: %d, should be: %d", PeerText(), length, written);
    ERR_clear_error();
    return false;
}

// Takes plaintext until the buffer is full or OpenSSL has no more; what
// does not fit stays in OpenSSL for the next call (HasPendingInput).
int CTcpSSLChannel::ReadFromSsl(char* buffer, int size, bool waitToSend)
{
    int total = 0;
    while (total < size && !m_error) {
        ERR_clear_error();
        int count = SSL_read(m_ssl.get(), buffer + total, size - total);
        // Has to follow SSL_read directly: SSL_get_error judges by the result together with the
        // thread's error queue, which another OpenSSL call could change.
        SslCheck(count);
        // A count of 0 or less is not by itself a failure; usually OpenSSL just needs more input.
        // Only SslCheck decides whether it was fatal.
        if (count <= 0)
            break;
        total += count;
    }
    // Handshake messages and alerts that the reading produced.
    if (waitToSend)
        flushToSSLConn();
    else if (!TakeRecords() || SendHeld() < 0)
        m_error = true;
    return total;
}

bool CTcpSSLChannel::TakeRecords()
{
    for (;;) {
        int pending = static_cast<int>(BIO_ctrl_pending(m_output));
        if (pending <= 0)
            return true;
        // The records are read straight into the reserved space, and only the count really read is
        // committed. On failure they stay in the output BIO in their order, which matters because
        // TLS records are numbered.
        char* target = Backlog().Reserve(pending);
        if (!target)
            return false;
        int count = BIO_read(m_output, target, pending);
        if (count <= 0)
            return true;
        CaptureRaw(kDirtyOut, target, count, false);
        Backlog().Commit(count);
    }
}

int CTcpSSLChannel::SendHeld()
{
    // Taken before the send so that the difference is what went out: 5000 held and 1200 left means
    // 3800 bytes sent.
    int held = PendingOutput();
    int left = flushOutput();
    if (left >= 0 && left < held)
        Log(LOG_VERBOSE, "%s: Wrote %d bytes to SSL output connection", PeerText(), held - left);
    return left;
}

bool CTcpSSLChannel::Encipher(const char* data, int length)
{
    // An empty write succeeds without calling OpenSSL, whose SSL_write is not defined for a length
    // of 0.
    if (length <= 0)
        return !m_error;
    if (m_error)
        return false;
    ERR_clear_error();
    int count = SSL_write(m_ssl.get(), data, length);
    if (count != length)
        Log(LOG_ERROR, "%s: SSL write error: is: %d, should be: %d", PeerText(), count, length);
    SslCheck(count);
    // Any short count is final, not just a fatal code. This includes a write made while the
    // handshake still waits for the peer, so callers must let the handshake finish first.
    if (count != length)
        m_error = true;
    if (m_error)
        Log(LOG_ERROR, "%s: Reported SSL error: %d", PeerText(), count);
    return !m_error;
}

int CTcpSSLChannel::writeAvailable(const char* data, int length)
{
    if (!m_ssl || length < 0 || (length > 0 && !data) || m_error)
        return -1;
    // Older records go first. If some remain, the answer is 0 and nothing is enciphered, so the
    // caller still owns its plaintext and can offer it again.
    int held = SendHeld();
    if (held != 0)
        return held < 0 ? -1 : 0;
    if (!Encipher(data, length) || !TakeRecords() || SendHeld() < 0)
        return -1;
    // The full length counts as taken even if part of the new records is still held: 500 bytes
    // give 500 although the socket took only 200. Offering them again would send them twice.
    return length;
}

int CTcpSSLChannel::queueWrite(const char* data, int length)
{
    if (!m_ssl || length < 0 || (length > 0 && !data) || m_error)
        return -1;
    // Unlike writeAvailable, this adds to the held output even when older records are waiting, so
    // 0 means accepted and not sent.
    return Encipher(data, length) && TakeRecords() && SendHeld() >= 0 ? 0 : -1;
}

void CTcpSSLChannel::SslCheck(int result)
{
    int code = SSL_get_error(m_ssl.get(), result);
    // Only these two codes are fatal. A wish for more input falls through without a trace, being
    // normal whenever a record is incomplete.
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
        m_error = true;
        Log(LOG_DEBUG, "%s: SSL Check: %d", PeerText(), code);
        LogOpenSslErrors(GetContext(), LOG_DEBUG, PeerText());
    } else if (code == SSL_ERROR_ZERO_RETURN) {
        Log(LOG_DEBUG, "%s: SSL Check: Closed SSL Tunnel", PeerText());
    }
    // Leaves the queue empty for the next connection that this thread serves.
    ERR_clear_error();
}

int CTcpSSLChannel::write(const char* data, int length)
{
    Log(LOG_DEBUG, "%s: SSLTrace:write entry. Bytes: %d. SSL state: %d", PeerText(), length, StateNumber());
    if (!m_ssl || (length > 0 && !data))
        return -1;
    int count = 0;
    bool complete = true;
    if (length > 0 && !m_error) {
        ERR_clear_error();
        count = SSL_write(m_ssl.get(), data, length);
        if (count != length) {
            Log(LOG_ERROR, "%s: SSL write error: is: %d, should be: %d", PeerText(), count, length);
            complete = false;
        }
        SslCheck(count);
    }
    int result = -1;
    int flushed = 0;
    if (m_error) {
        Log(LOG_ERROR, "%s: Reported SSL error: %d", PeerText(), count);
    } else {
        // Also runs for a length of 0, so an empty write pushes out records that are already
        // waiting.
        flushed = flushToSSLConn();
        // This count is of ciphertext and stands only for an empty write; with data, the caller
        // gets its plaintext length instead.
        result = flushed;
        // Bytes that OpenSSL did not take were not sent: that is a failure.
        if (flushed != -1 && length > 0)
            result = complete ? length : -1;
    }
    Log(LOG_DEBUG, "%s: SSLTrace:write exit. Bytes: %d, flushed: %d, SSL state: %d", PeerText(), length, flushed,
        StateNumber());
    return result;
}

int CTcpSSLChannel::flushToSSLConn()
{
    return Flush(-1);
}

// maxWaits bounds the 100 ms waits for a writable socket (-1: only the
// application's stop and the session's abort end them).
int CTcpSSLChannel::Flush(int maxWaits)
{
    if (!m_ssl || !TakeRecords())
        return -1;
    if (PendingOutput() == 0)
        return 0;
    int result = 0;
    int waits = 0;
    while (PendingOutput() > 0) {
        if (Socket()->WaitWritable(kWaitMs) != 1) {
            // Only waits that found the socket not writable are counted: a maxWaits of 3 gives up
            // at the third, after about 300 ms.
            if (ShouldGiveUp() || (maxWaits >= 0 && ++waits >= maxWaits)) {
                result = -1;
                break;
            }
            continue;
        }
        int held = PendingOutput();
        int left = flushOutput();
        if (left < 0) {
            result = -1;
            break;
        }
        if (left < held)
            Log(LOG_VERBOSE, "%s: Wrote %d bytes to SSL output connection", PeerText(), held - left);
        // Adds up over the passes: 5000 held, then 1200, then 0 gives 3800 + 1200 = 5000.
        result += held - left;
        // Tested after a send as well, because a socket that is writable each time never reaches
        // the check above. The result is then -1 even if the last byte has just gone.
        if (IsStopping()) {
            result = -1;
            break;
        }
    }
    Log(LOG_VERBOSE, "%s: SSLTrace:flushToSSLConn: Returning with status %d", PeerText(), result);
    return result;
}

bool CTcpSSLChannel::IsStopping() const
{
    IChannelContext* context = GetContext();
    // Without a context there is nobody to ask for a stop, so the answer is false.
    return context && context->IsStopRequested();
}

bool CTcpSSLChannel::ShouldGiveUp() const
{
    IChannelContext* context = GetContext();
    // The stop concerns the whole application, the abort just this session; either one ends a
    // wait.
    return IsStopping() || (context && context->IsAborted());
}

bool CTcpSSLChannel::HandshakeRunning() const
{
    return m_ssl && SSL_in_init(m_ssl.get());
}

bool CTcpSSLChannel::HandshakeExpired() const
{
    // False until the first input has set the deadline, whose initial value would otherwise count
    // as long past.
    return m_handshakeStarted && HandshakeRunning() && Clock::now() >= m_handshakeDeadline;
}

int CTcpSSLChannel::StateNumber() const
{
    return m_ssl ? static_cast<int>(SSL_get_state(m_ssl.get())) : 0;
}

const char* CTcpSSLChannel::PeerText() const
{
    return GetPeerAddress().GetText();
}

bool CTcpSSLChannel::LevelReaches(int level) const
{
    // Must choose the same log as Log does, or the early level tests would disagree with what is
    // written.
    const IApplicationLog* log = GetContext();
    if (!log)
        log = CurrentApplicationLog();
    return log && log->CurrentLogLevel() >= level;
}

void CTcpSSLChannel::Log(int level, const char* format, ...) const
{
    IApplicationLog* log = GetContext();
    if (!log)
        log = CurrentApplicationLog();
    if (!log || log->CurrentLogLevel() < level)
        return;
    va_list arguments;
    va_start(arguments, format);
    log->LogV(level, format, arguments);
    va_end(arguments);
}

void CTcpSSLChannel::CaptureRaw(const char* tag, const char* data, int length, bool fromPeer) const
{
    IChannelContext* context = GetContext();
    // The cheap tests come first, so the address is looked up only when the log level calls for
    // captures at all.
    if (!context || length <= 0 || !LevelReaches(LOG_VERBOSE) || !context->IsCaptureAddress(GetPeerAddress()))
        return;
    // Exactly one of the two address arguments is set: the first for bytes from the peer, the
    // second for bytes to it, which records the direction.
    context->CaptureData(tag, data, length, fromPeer ? PeerText() : nullptr, fromPeer ? nullptr : PeerText());
}
