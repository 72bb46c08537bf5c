#pragma once
// The SSH key fixtures of tests/data/ssh/keys (made by tests/tools/ssh_key_fixtures.py
// with python3-cryptography and puttygen) and their expected values, with a
// session that owns the keys a test makes.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SshTestSession.h"
#include "SshVectorFile.h"
#include "ssh/SshAlloc.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace ssh_test {

using Bytes = std::vector<uint8_t>;

inline std::string FixturePath(const std::string& name)
{
    return std::string(QUILLARCH_TEST_DATA) + "/ssh/keys/" + name;
}

// The bytes of a fixture file; empty when it cannot be read.
inline std::string Fixture(const std::string& name)
{
    std::ifstream input(FixturePath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The expected values of one key ("rsa1024", "dsa1024", "ssh1", ...) or of
// "common" (the signed data and the pass phrase).
inline VectorCase Expected(const std::string& key)
{
    static const std::vector<VectorCase> cases = ReadVectorFile("keys/keys.txt");
    for (const VectorCase& entry : cases) {
        if (entry.Text("key") == key)
            return entry;
    }
    return VectorCase();
}

inline Bytes SignedData()
{
    return Expected("common").Bytes("data");
}

inline std::string FixturePassphrase()
{
    return Expected("common").Text("passphrase");
}

inline std::string Hex(const uint8_t* bytes, size_t length)
{
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A session whose keys and tracked blocks are freed with it.
class KeySession : public TestSession {
public:
    ~KeySession()
    {
        for (KeyRecord* key : m_keys)
            key_discard(get(), key);
    }

    // Takes the key into the session's care; passes it through.
    KeyRecord* Own(KeyRecord* key)
    {
        if (key != nullptr)
            m_keys.push_back(key);
        return key;
    }
    KeyRecord* FromBlob(const Bytes& blob)
    {
        return Own(key_from_blob(get(), blob.data(), static_cast<uint32_t>(blob.size())));
    }
    KeyRecord* FromExpectedBlob(const std::string& key) { return FromBlob(Expected(key).Bytes("blob")); }

    // The key's public blob, empty when it has none.
    Bytes Blob(const KeyRecord* key)
    {
        uint8_t* blob = nullptr;
        uint32_t length = 0;
        if (key_to_blob(get(), key, &blob, &length) == 0)
            return Bytes();
        Bytes bytes(blob, blob + length);
        xfree(get(), blob);
        return bytes;
    }
    std::string Fingerprint(const KeyRecord* key, int digest, int form)
    {
        char* text = key_fingerprint(get(), key, digest, form);
        std::string result = text;
        xfree(get(), text);
        return result;
    }

    // True when a log line of the session contains the text.
    bool LogContains(const std::string& text) const
    {
        for (const LoggedLine& logged : host.lines) {
            if (logged.line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::vector<KeyRecord*> m_keys;
};

}  // namespace ssh_test
