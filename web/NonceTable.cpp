/*
 * Makes nonces that carry their own proof and judges the ones that come back. Issue puts time and
 * random bytes into one buffer, has Seal add the MAC behind them and writes it all as hexadecimal;
 * Open goes the same way back and compares the MAC. Look and Consume call Open before they take
 * m_lock, since it reads only the secret, which is set in the constructor. The lock guards m_used
 * and m_floor, which Classify reads and Consume changes.
 */
#include "web/NonceTable.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr size_t kTimeBytes = 8;
constexpr size_t kRandomBytes = 8;
constexpr size_t kBodyBytes = kTimeBytes + kRandomBytes;
// The MAC is HMAC-SHA256, cut to its first 16 bytes.
constexpr size_t kMacBytes = 16;
constexpr size_t kFullMacBytes = 32;
constexpr size_t kNonceBytes = kBodyBytes + kMacBytes;
static_assert(2 * kNonceBytes + 1 == CNonceTable::kNonceSize, "a nonce is its bytes in hexadecimal");

constexpr char kHexDigits[] = "0123456789abcdef";

void ToHex(const unsigned char* bytes, size_t count, char* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Exactly 2 x count lower-case hexadecimal digits, as Issue writes them.
bool FromHex(const char* text, unsigned char* bytes, size_t count)
{
    // The length is checked first, so the loop never reads past the end; strnlen stops after one
    // character too many.
    if (strnlen(text, 2 * count + 1) != 2 * count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        // Upper-case digits are refused, so a nonce has a single spelling. Consume keys its memory
        // on that text, and a second spelling would make a new key.
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

void PutTime(unsigned char* out, int64_t time)
{
    // Highest byte first: 258 becomes six zero bytes, then 1 and 2. GetTime shifts them back in
    // the same order.
    uint64_t value = static_cast<uint64_t>(time);
    for (size_t i = 0; i < kTimeBytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * (kTimeBytes - 1 - i)));
}

int64_t GetTime(const unsigned char* in)
{
    uint64_t value = 0;
    for (size_t i = 0; i < kTimeBytes; ++i)
        value = value << 8 | in[i];
    return static_cast<int64_t>(value);
}

}  // namespace

// A capacity of 0 would let the loop in Consume read the first element of an empty set.
CNonceTable::CNonceTable(size_t capacity) : m_capacity(capacity > 0 ? capacity : 1)
{
    // Without a secret Seal fails, so Issue gives no nonce and Open accepts none.
    m_haveSecret = RAND_bytes(m_secret, sizeof m_secret) == 1;
}

CNonceTable::~CNonceTable()
{
    OPENSSL_cleanse(m_secret, sizeof m_secret);
}

bool CNonceTable::Seal(const unsigned char* body, size_t length, unsigned char* mac) const
{
    unsigned char full[kFullMacBytes];
    size_t made = 0;
    if (!m_haveSecret || !EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, m_secret, sizeof m_secret, body,
                                    length, full, sizeof full, &made) ||
        made < kMacBytes)
        return false;
    memcpy(mac, full, kMacBytes);
    return true;
}

bool CNonceTable::Issue(char* nonce, int64_t now)
{
    unsigned char bytes[kNonceBytes];
    PutTime(bytes, now);
    if (RAND_bytes(bytes + kTimeBytes, kRandomBytes) != 1 || !Seal(bytes, kBodyBytes, bytes + kBodyBytes))
        return false;
    ToHex(bytes, kNonceBytes, nonce);
    return true;
}

bool CNonceTable::Open(const char* nonce, int64_t* issued) const
{
    unsigned char bytes[kNonceBytes];
    unsigned char mac[kMacBytes];
    if (!nonce || !FromHex(nonce, bytes, kNonceBytes) || !Seal(bytes, kBodyBytes, mac) ||
        CRYPTO_memcmp(mac, bytes + kBodyBytes, kMacBytes) != 0)
        return false;
    *issued = GetTime(bytes);
    return true;
}

// The caller holds m_lock because m_floor is read. A nonce issued at 1000 is still valid at 1300
// and stale at 1301.
CNonceTable::Check CNonceTable::Classify(int64_t issued, int64_t now) const
{
    // A clock that went back does not make an old nonce young.
    if (now < issued || now - issued > kLifetimeSeconds || issued <= m_floor)
        return Check::Stale;
    return Check::Valid;
}

CNonceTable::Check CNonceTable::Look(const char* nonce, int64_t now)
{
    int64_t issued = 0;
    if (!Open(nonce, &issued))
        return Check::Unknown;
    std::lock_guard<std::mutex> guard(m_lock);
    return Classify(issued, now);
}

CNonceTable::Check CNonceTable::Consume(const char* nonce, const char* nc, const char* cnonce, int64_t now)
{
    int64_t issued = 0;
    if (!Open(nonce, &issued))
        return Check::Unknown;
    nc = nc ? nc : "";
    cnonce = cnonce ? cnonce : "";
    // One lock spans the check and the insertion, so two threads with the same triple cannot both
    // get Valid.
    std::lock_guard<std::mutex> guard(m_lock);
    DropExpired(now);
    Check check = Classify(issued, now);
    if (check != Check::Valid)
        return check;
    // A pair too long to be remembered could never be recognised again.
    if (strlen(nc) >= kNcSize || strlen(cnonce) >= kCnonceSize)
        return Check::Replayed;
    std::pair<int64_t, std::string> key(issued, std::string(nonce) + '\n' + nc + '\n' + cnonce);
    if (m_used.count(key))
        return Check::Replayed;
    // With capacity 4 and triples of seconds 100, 100, 101 and 102, one of 103 drops both of 100
    // and sets the floor to 100.
    while (m_used.size() >= m_capacity) {
        // A triple older than all that is remembered would be the one to forget.
        if (issued <= m_used.begin()->first) {
            m_floor = issued > m_floor ? issued : m_floor;
            return Check::Stale;
        }
        DropOldestSecond();
    }
    m_used.insert(std::move(key));
    return Check::Valid;
}

size_t CNonceTable::Count()
{
    // Expired triples still count until the next Consume drops them.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_used.size();
}

// The limit must match Classify: a triple aged exactly 300 seconds stays, as its nonce is still
// valid.
void CNonceTable::DropExpired(int64_t now)
{
    // Triples of expired nonces need no memory: their nonces are stale.
    while (!m_used.empty() && now - m_used.begin()->first > kLifetimeSeconds)
        m_used.erase(m_used.begin());
}

void CNonceTable::DropOldestSecond()
{
    if (m_used.empty())
        return;
    int64_t oldest = m_used.begin()->first;
    while (!m_used.empty() && m_used.begin()->first == oldest)
        m_used.erase(m_used.begin());
    if (oldest > m_floor)
        m_floor = oldest;
}
