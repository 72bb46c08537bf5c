/*
 * Makes a copy of a frame in which the values of sensitive keys are overwritten with asterisks of
 * equal length, so offsets and separators stay as they were. The input is left untouched.
 */
#include "proxy/HspCaptureMask.h"

#include <cstring>
#include <strings.h>

#include "proxy/HspChecksum.h"
#include "proxy/HspFrameReader.h"

namespace {
const char* const kMaskedKeys[] = {"sessionid", "sshusername", "sshpassword", "sshkey", "encryptioncheck"};

bool IsMaskedKey(const unsigned char* key, size_t length)
{
    for (const char* masked : kMaskedKeys) {
        // The length test comes first because the key is not zero-terminated, and it rules out
        // prefixes: "sshkey2" does not match "sshkey".
        if (strlen(masked) == length && strncasecmp(reinterpret_cast<const char*>(key), masked, length) == 0)
            return true;
    }
    return false;
}
}

size_t MaskHspFrame(const unsigned char* frame, size_t length, unsigned char* output)
{
    // An empty frame may come with null buffers, which memcpy and memset must never see.
    if (length == 0)
        return 0;
    memcpy(output, frame, length);
    constexpr size_t kHeader = CHspFrameReader::kHeaderSize;
    if (length < kHeader ||
        (memcmp(frame, kHspMagicMd5, kHspMagicSize) != 0 && memcmp(frame, kHspMagicSha1, kHspMagicSize) != 0)) {
        memset(output, '*', length);
        return length;
    }
    // Fields alternate key and value, as the reader splits them.
    size_t start = kHeader;
    bool isValue = false;
    bool maskValue = false;
    // Running to i == length treats the end as a separator, so a last value without a semicolon is
    // masked too. With the body "sessionid;abc" the key ends at 51 and the value, bytes 52 to 54,
    // is masked at i = 55.
    for (size_t i = kHeader; i <= length; ++i) {
        if (i < length && frame[i] != ';')
            continue;
        if (isValue && maskValue)
            memset(output + start, '*', i - start);
        // Tested for keys alone, so a value that happens to read "sshkey" does not cause the field
        // after it to be masked.
        maskValue = !isValue && IsMaskedKey(frame + start, i - start);
        isValue = !isValue;
        start = i + 1;
    }
    return length;
}
