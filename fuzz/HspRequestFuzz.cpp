// libFuzzer target: bytes from a client as they would reach a proxy session,
// through the HSP frame reader, the request checks, the reply and the capture mask.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proxy/HspCaptureMask.h"
#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/HspRequestParser.h"
#include "proxy/HspResponse.h"
#include "runtime/TextUtil.h"

namespace {

// Two host services, one reached over SSH; encryption on with a fixed password digest.
class FuzzProxyService : public IHspProxyService {
public:
    HspHostChoice SelectHostService(const char* host) override
    {
        if (strcmp(host, "10.1.2.3:23") == 0)
            return {reinterpret_cast<CHostService*>(&m_slots[0]), "telnet", false};
        if (strcmp(host, "10.1.2.4:22") == 0)
            return {reinterpret_cast<CHostService*>(&m_slots[1]), "ssh", true};
        return {};
    }
    bool IsEncryptionEnabled() const override { return m_encryption; }
    bool UsesTls() const override { return false; }
    const unsigned char* GetPassword() const override { return m_digest; }

    bool m_encryption = true;
    unsigned char m_digest[20] = {1, 2, 3};
    char m_slots[2] = {};
};

void ParseAndAnswer(char** fields, int count, HspFlavour flavour, FuzzProxyService& service)
{
    HspRequest request;
    char sessionId[33] = "0123456789abcdef0123456789abcdef";
    HspSessionView session{nullptr, "FUZZ", sessionId, sizeof sessionId};
    ParseHspRequest(request, fields, count, flavour, service, session);
    char reply[4000];
    HspRandomIdSource fresh = [](char* output) {
        memcpy(output, "fedcba9876543210fedcba9876543210", 33);
        return 1;
    };
    BuildHspResponse(request, session, service.GetPassword(), fresh, reply, sizeof reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the read size and whether encryption is configured.
    size_t piece = 1 + (data[0] & 0x3f);
    FuzzProxyService service;
    service.m_encryption = (data[0] & 0x40) != 0;
    ++data;
    --size;

    std::vector<unsigned char> masked(size);
    MaskHspFrame(data, size, masked.data());

    CHspFrameReader reader;
    HspReadResult result = HspReadResult::NeedMore;
    for (size_t done = 0; done < size && result == HspReadResult::NeedMore; done += piece) {
        size_t length = size - done < piece ? size - done : piece;
        result = reader.Feed(data + done, length, false, nullptr, "FUZZ");
    }
    if (result == HspReadResult::Complete) {
        ParseAndAnswer(reader.GetFields(), reader.GetFieldCount(), reader.GetFlavour(), service);
        reader.Release();
    }
    // Random bytes rarely carry a good checksum, so they also go to the
    // request checks straight as a body.
    std::vector<char> body(data, data + size);
    body.push_back('\0');
    char* fields[CHspFrameReader::kMaxFields + 1];
    int count = CHspFrameReader::kMaxFields + 1;
    SplitBySemicolon(body.data(), fields, &count);
    ParseAndAnswer(fields, count, HspFlavour::Sha1, service);
    return 0;
}
