#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

// The load client's own HSP codec, written apart from the relay's: a fault
// in the relay's framing, checksums or ciphers cannot hide behind the same
// fault on the client's side.
namespace loadclient {

// The two constants that frame HSP checksums and password checks.
constexpr std::string_view kC1 = "QuillarchHSP-C1:";
constexpr std::string_view kC2 = ":C2-QuillarchHSP";

std::string Sha1(std::initializer_list<std::string_view> parts);

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view text);

// Enciphers (and deciphers) one HSP field: the session ID in both directions.
std::string FieldCipher(std::string_view label, const std::string& digest, const std::string& nonce, std::string data);

// The HSP request frame with an MD5 checksum (the *HSP flavour).
std::string HspFrame(const std::string& body);

// The value of a key in a reply frame's body; empty when it has none.
std::string ReplyField(const std::string& reply, const std::string& key);

}  // namespace loadclient
