#include "proxy/CaptureLinkData.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <strings.h>

#include "app/Application.h"
#include "app/Capturing.h"
#include "proxy/HspFrameReader.h"
#include "proxy/ProxyMessage.h"
#include "proxy/SessionLink.h"

namespace {

constexpr const char* kSecretKeys[] = {"sessionid", "sshusername", "sshpassword", "sshkey", "encryptioncheck"};

bool IsSecretKey(const char* key, size_t length)
{
    for (const char* secret : kSecretKeys)
        if (strlen(secret) == length && strncasecmp(key, secret, length) == 0)
            return true;
    return false;
}

}  // namespace

void CaptureLinkData(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* data, int length, int ebcdic)
{
    CCapturing* capturing = application->GetCapturing();
    if (!capturing)
        return;
    capturing->CaptureBetween(tag, from ? from->GetName() : "", from ? from->GetPeerAddressText() : "",
                              to ? to->GetName() : "", to ? to->GetPeerAddressText() : "", data, length, ebcdic);
}

void CaptureLinkData(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const CProxyMessage& message, int ebcdic)
{
    CaptureLinkData(application, tag, from, to, message.GetBuffer(), message.GetLength(), ebcdic);
}

void MaskHspSecrets(char* frame, int length)
{
    int position = static_cast<int>(CHspFrameReader::kHeaderSize);
    bool isKey = true;
    bool maskValue = false;
    while (position < length) {
        int end = position;
        while (end < length && frame[end] != ';' && frame[end] != '\0')
            ++end;
        if (isKey) {
            maskValue = IsSecretKey(frame + position, static_cast<size_t>(end - position));
        } else if (maskValue) {
            memset(frame + position, '*', static_cast<size_t>(end - position));
        }
        isKey = !isKey;
        position = end + 1;
    }
}

void CaptureHspFrame(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* frame, int length)
{
    if (length <= 0)
        return;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(length)]);
    if (!copy)
        return;
    memcpy(copy.get(), frame, static_cast<size_t>(length));
    MaskHspSecrets(copy.get(), length);
    CaptureLinkData(application, tag, from, to, copy.get(), length, 0);
    OPENSSL_cleanse(copy.get(), static_cast<size_t>(length));
}
