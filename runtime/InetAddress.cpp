/*
 * Turns text into IPv4 socket addresses and back, and tests addresses against CIDR masks. Parse
 * splits off the port and hands the host to Resolve, which tries the numeric reading first and
 * asks a name resolver only when that fails and names are allowed. ParseCidr cuts off the prefix
 * length and reuses Parse in numeric mode. Address, mask and port are held in network order, and
 * m_text is kept in step with address and port, so GetText formats nothing. The resolver pointer
 * is shared by the whole process and therefore atomic.
 */
#include "runtime/InetAddress.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kParseBufferSize = 1024;

// Copies the text into the buffer, cut to its size.
void CopyCut(char (&buffer)[kParseBufferSize], const char* text)
{
    // One byte is held back for the terminator, so at most 1023 characters are kept.
    size_t length = strnlen(text, kParseBufferSize - 1);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An empty text passes too, with 0 dots, so Parse refuses ":80" without a look-up. After a false
// result the count covers only part of the text.
bool HasOnlyDigitsAndDots(const char* text, int* dots)
{
    *dots = 0;
    for (; *text; ++text) {
        if (*text == '.')
            ++*dots;
        else if (!IsDigit(*text))
            return false;
    }
    return true;
}

// Reads one unsigned decimal number as scanf's "%u" would (blanks and a plus
// sign before it); values past 255 stop growing, they are refused anyway.
bool ReadDecimal(const char*& p, unsigned* value)
{
    while (IsSpace(*p))
        ++p;
    if (*p == '+')
        ++p;
    if (!IsDigit(*p))
        return false;
    unsigned number = 0;
    // "99999" grows through 9 and 99 to 999 and then stays there, so no digit string can overflow,
    // while the pointer still moves past all the digits.
    for (; IsDigit(*p); ++p)
        if (number <= 255)
            number = number * 10 + static_cast<unsigned>(*p - '0');
    *value = number;
    return true;
}

// The four numbers of "a.b.c.d" (anything after d is ignored); false when the
// text does not start that way.
bool ReadFourNumbers(const char* text, unsigned parts[4])
{
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // For "1.2.3" this meets the terminator instead of the third dot and returns before
        // anything beyond it is read.
        if (i > 0 && *p++ != '.')
            return false;
        if (!ReadDecimal(p, &parts[i]))
            return false;
    }
    return true;
}

char* FormatDottedQuad(uint32_t networkAddress, char* out, size_t size)
{
    uint32_t a = ntohl(networkAddress);
    snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return out;
}

// Lets a unique_ptr own the getaddrinfo list, so every return from the loop below frees it.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::atomic<INameResolver*> g_testResolver{nullptr};

// The first IPv4 address the name resolves to, from the system's resolver.
bool LookUpNameInSystem(const char* name, in_addr* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return false;
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in inet;
            // Copying the bytes out avoids reading a generic sockaddr through a pointer of another
            // type.
            memcpy(&inet, entry->ai_addr, sizeof inet);
            *address = inet.sin_addr;
            return true;
        }
    }
    return false;
}

bool LookUpName(const char* name, in_addr* address)
{
    // The acquire pairs with the release in SetNameResolverForTesting, so a thread that sees the
    // pointer also sees the resolver's finished construction.
    if (INameResolver* resolver = g_testResolver.load(std::memory_order_acquire))
        return resolver->LookUp(name, address);
    return LookUpNameInSystem(name, address);
}

}  // namespace

void SetNameResolverForTesting(INameResolver* resolver)
{
    g_testResolver.store(resolver, std::memory_order_release);
}

void CInetAddress::Clear()
{
    memset(&m_sockAddr, 0, sizeof m_sockAddr);
    m_mask = 0;
    m_prefixLength = 0;
    m_prefixGiven = 0;
    m_text[0] = '\0';
    m_cidrText[0] = '\0';
}

int CInetAddress::Parse(const char* text, int numericOnly)
{
    Clear();
    char buffer[kParseBufferSize];
    CopyCut(buffer, text);
    uint16_t port = 0;
    if (char* colon = strchr(buffer, ':')) {
        *colon = '\0';
        // atoi's reading of the port; only its low 16 bits are kept.
        port = static_cast<uint16_t>(strtol(colon + 1, nullptr, 10));
    }
    // "10.1" is refused here because inet_addr, which NormalizeDottedQuad falls back on, would
    // accept it as a short form of 10.0.0.1.
    int dots;
    if (HasOnlyDigitsAndDots(buffer, &dots) && dots != 3)
        return 0;
    if (!Resolve(buffer, numericOnly))
        return 0;
    SetPort(port);
    return 1;
}

int CInetAddress::Resolve(const char* name, int numericOnly)
{
    // The family stays 0 until an address is found, so a failed call leaves the object unset with
    // an empty text, whatever it held before.
    m_sockAddr.sin_family = 0;
    m_sockAddr.sin_addr.s_addr = 0;
    uint32_t address = NormalizeDottedQuad(name);
    if (address != INADDR_NONE)
        m_sockAddr.sin_addr.s_addr = address;
    else if (numericOnly || !LookUpName(name, &m_sockAddr.sin_addr)) {
        FormatText();
        return 0;
    }
    m_sockAddr.sin_family = AF_INET;
    FormatText();
    return 1;
}

int CInetAddress::ParseCidr(const char* text)
{
    Clear();
    char buffer[kParseBufferSize];
    CopyCut(buffer, text);
    int prefixLength = 32;
    int prefixGiven = 0;
    if (char* slash = strchr(buffer, '/')) {
        // Only one or two digits may follow: "10.0.0.1/" must not become a match-all filter.
        const char* digits = slash + 1;
        size_t count = strlen(digits);
        if (count < 1 || count > 2 || !IsDigit(digits[0]) || (count == 2 && !IsDigit(digits[1])))
            return 0;
        prefixLength = atoi(digits);
        if (prefixLength > 32)
            return 0;
        prefixGiven = 1;
        *slash = '\0';
    }
    // Parse would take a colon as the start of a port, so it is refused first. Parse also clears
    // the whole object, so mask and prefix may be stored only after it.
    if (strchr(buffer, ':') || !Parse(buffer, 1))
        return 0;
    // A shift by 32 is undefined, so prefix 0 gets its empty mask directly.
    m_mask = prefixLength == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefixLength));
    m_prefixLength = prefixLength;
    m_prefixGiven = prefixGiven;
    return 1;
}

int CInetAddress::MatchesCidr(const CInetAddress& other) const
{
    return (m_mask & other.GetAddress()) == (m_mask & GetAddress()) ? 1 : 0;
}

int CInetAddress::Equals(const CInetAddress& a, const CInetAddress& b, int withPort)
{
    if (a.GetAddress() != b.GetAddress())
        return 0;
    return (!withPort || a.m_sockAddr.sin_port == b.m_sockAddr.sin_port) ? 1 : 0;
}

void CInetAddress::SetFromSockAddr(const sockaddr_in& address)
{
    m_sockAddr = address;
    FormatText();
}

void CInetAddress::SetPort(int port)
{
    m_sockAddr.sin_port = htons(static_cast<uint16_t>(port));
    FormatText();
}

// The CIDR text can be left out because FormatCidr rebuilds it from the copied fields on each
// call.
void CInetAddress::Assign(const CInetAddress& other)
{
    m_sockAddr = other.m_sockAddr;
    m_mask = other.m_mask;
    m_prefixLength = other.m_prefixLength;
    m_prefixGiven = other.m_prefixGiven;
    memcpy(m_text, other.m_text, sizeof m_text);
}

// The result points into this object, so the next FormatCidr or Clear overwrites it.
const char* CInetAddress::FormatCidr()
{
    m_cidrText[0] = '\0';
    if (!IsSet())
        return m_cidrText;
    FormatDottedQuad(GetAddress(), m_cidrText, sizeof m_cidrText);
    if (m_prefixGiven) {
        size_t used = strlen(m_cidrText);
        snprintf(m_cidrText + used, sizeof m_cidrText - used, "/%d", m_prefixLength);
    }
    return m_cidrText;
}

void CInetAddress::FormatText()
{
    if (IsSet())
        FormatInetAddress(m_sockAddr, m_text, sizeof m_text);
    else
        m_text[0] = '\0';
}

uint32_t NormalizeDottedQuad(const char* text)
{
    unsigned parts[4];
    if (!ReadFourNumbers(text, parts))
        return inet_addr(text);
    for (unsigned part : parts)
        if (part > 255)
            return INADDR_NONE;
    return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}

char* FormatInetAddress(const sockaddr_in& address, char* out, size_t size)
{
    if (size < 24)
        return nullptr;
    FormatDottedQuad(address.sin_addr.s_addr, out, size);
    int port = ntohs(address.sin_port);
    if (port != 0) {
        size_t used = strlen(out);
        snprintf(out + used, size - used, ":%d", port);
    }
    return out;
}

int GetLocalHostName(char* buffer, size_t size)
{
    if (size == 0)
        return 0;
    if (gethostname(buffer, size) != 0) {
        buffer[0] = '\0';
        return 0;
    }
    // gethostname may leave a name that it had to cut without a terminator, and strlen below
    // relies on one.
    buffer[size - 1] = '\0';
    return static_cast<int>(strlen(buffer));
}
