#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// The program's one address value: an IPv4 socket address with a port,
// optionally a CIDR mask, and its ready-made texts. Only IPv4 exists.
class CInetAddress {
public:
    static constexpr size_t kTextSize = 32;

    CInetAddress() { Clear(); }

    // Empties family, port, address, mask, prefix, flag and both texts.
    void Clear();

    // "host" or "host:port". A host of digits and dots only must be a dotted
    // quad (no look-up is tried); other hosts go through Resolve. The port is
    // the decimal number after the first colon, keeping its low 16 bits (no
    // digits give 0). 1 on success, else 0.
    int Parse(const char* text, int numericOnly);

    // Sets the address from a dotted quad or, unless numericOnly, from the
    // first IPv4 address the name resolves to. The port is kept. 1 or 0.
    int Resolve(const char* name, int numericOnly);

    // "a.b.c.d" or "a.b.c.d/n" with n of one or two digits from 0 to 32; no
    // port, no names. Without a slash the mask is all ones and no prefix is
    // marked as given. 1 on success, else 0 (and the value is cleared).
    int ParseCidr(const char* text);

    // 1 when the other address lies inside this value's mask.
    int MatchesCidr(const CInetAddress& other) const;

    // 1 for the same IPv4 address and, when withPort is set, the same port.
    static int Equals(const CInetAddress& a, const CInetAddress& b, int withPort);

    // Takes the socket address whole; mask, prefix and flag stay.
    void SetFromSockAddr(const sockaddr_in& address);
    void SetPort(int port);

    // Copies everything but the CIDR text.
    void Assign(const CInetAddress& other);

    // Fills the CIDR text: the dotted quad, and "/n" when a prefix was given.
    const char* FormatCidr();

    int GetPort() const { return ntohs(m_sockAddr.sin_port); }
    int IsSet() const { return m_sockAddr.sin_family == AF_INET; }
    void GetSockAddr(sockaddr_in* out) const { *out = m_sockAddr; }
    // Dotted quad and ":port" when the port is not 0; empty while unset.
    const char* GetText() const { return m_text; }
    // Address and mask in network order.
    uint32_t GetAddress() const { return m_sockAddr.sin_addr.s_addr; }
    uint32_t GetMask() const { return m_mask; }
    int GetPrefixLength() const { return m_prefixLength; }
    int HasPrefix() const { return m_prefixGiven; }

private:
    void FormatText();

    sockaddr_in m_sockAddr;
    uint32_t m_mask;
    int32_t m_prefixLength;
    int32_t m_prefixGiven;
    char m_text[kTextSize];
    char m_cidrText[kTextSize];
};

// The address of a text of four decimal numbers separated by dots (leading
// zeros are decimal, anything after the fourth number is dropped), or of
// another form inet_addr accepts; INADDR_NONE when none, which includes
// 255.255.255.255. Network order.
uint32_t NormalizeDottedQuad(const char* text);

// The dotted quad, and ":port" when the port is not 0. Null without writing
// when size is under 24; else out.
char* FormatInetAddress(const sockaddr_in& address, char* out, size_t size);

// Looks host names up for CInetAddress::Resolve: the system's resolver
// unless a test installs its own, so that a test can make a look-up slow or
// answer names that no DNS knows.
class INameResolver {
public:
    // The first IPv4 address of the name (network order); false when it has none.
    virtual bool LookUp(const char* name, in_addr* address) = 0;

protected:
    ~INameResolver() = default;
};

// Tests only: every later look-up goes to the resolver (null gives the
// system's back). The resolver must outlive every look-up that can reach it.
void SetNameResolverForTesting(INameResolver* resolver);

// The machine's host name in the buffer; returns its length (0 on failure).
int GetLocalHostName(char* buffer, size_t size);
