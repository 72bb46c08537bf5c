/*
 * Writes traffic between two session links to the capture file, provided the application has a
 * capturing object. The other two functions end in the raw-bytes overload, where the link names
 * and addresses are filled in, and the frame variant hands it a masked copy instead of the frame
 * itself.
 */
#include "proxy/CaptureLinkData.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>

#include "proxy/HspCaptureMask.h"
#include "proxy/HspFrameReader.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyMessage.h"
#include "proxy/SessionLink.h"
#include "runtime/Capturing.h"

void CaptureLinkData(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* data, int length, int ebcdic)
{
    CCapturing* capturing = application->GetCapturing();
    if (!capturing)
        return;
    capturing->CaptureBetween(tag, from ? from->GetName() : "", from ? from->GetPeerAddressText() : "",
                              to ? to->GetName() : "", to ? to->GetPeerAddressText() : "", data, length, ebcdic);
}

void CaptureLinkData(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const CProxyMessage& message, int ebcdic)
{
    CaptureLinkData(application, tag, from, to, message.GetBuffer(), message.GetLength(), ebcdic);
}

void CaptureHspFrame(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* frame, int length)
{
    if (length <= 0)
        return;
    size_t size = static_cast<size_t>(length);
    // When no memory is left for the copy the record is dropped; the unmasked frame is not written
    // in its place.
    std::unique_ptr<unsigned char[]> masked(new (std::nothrow) unsigned char[size]);
    if (!masked)
        return;
    MaskHspFrame(reinterpret_cast<const unsigned char*>(frame), size, masked.get());
    // The checksum digests the body as it was sent: beside the masked values
    // it would let a reader of the file try guesses at them (a short
    // password) offline. It is masked too whenever a value was.
    constexpr size_t kHeader = CHspFrameReader::kHeaderSize;
    // Only bytes behind the header are compared, so a frame no longer than the header keeps its
    // checksum text as MaskHspFrame left it.
    if (size > kHeader && memcmp(frame + kHeader, masked.get() + kHeader, size - kHeader) != 0)
        memset(masked.get() + CHspFrameReader::kChecksumOffset, '*', CHspFrameReader::kChecksumDigits);
    CaptureLinkData(application, tag, from, to, reinterpret_cast<const char*>(masked.get()), length, 0);
    // A plain memset just before the buffer is freed could be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(masked.get(), size);
}
