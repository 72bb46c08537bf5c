/*
 * Turns the text of a PuTTY version 2 private key file into a KeyRecord. LoadPuttyPrivateKey
 * drives the steps through one PuttyParts: ParseText splits the text and decodes its Base64 blobs,
 * DecipherPrivateBlob replaces an enciphered private blob with its plain bytes, MacMatches checks
 * the whole, and BuildKey reads the numbers from both blobs. The order matters, because the MAC
 * covers the plain private blob and the numbers are read only once it matches. A failing step
 * hands back a message, or logs its own, and the load then ends with null.
 */
#include "ssh/keys/SshPuttyKey.h"

#include <cctype>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "runtime/WipedBuffer.h"
#include "ssh/SshAlloc.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshScoped.h"
#include "ssh/SshUtil.h"

namespace {

constexpr char kHeader[] = "PuTTY-User-Key-File-2:";
constexpr char kMacKeyText[] = "putty-private-key-file-mac-key";
constexpr uint32_t kMinimumLength = 33;
// Bounds each blob at 200 x 48 = 9600 bytes, so the later casts of blob and number lengths to int
// cannot overflow.
constexpr int kMaxLines = 200;
constexpr size_t kMaxLineChars = 64;
// A full line of 64 Base64 characters is 16 groups of 4, each giving 3 bytes: 48.
constexpr size_t kBytesPerLine = 48;
constexpr size_t kMacHexDigits = 2 * kPuttyMacLength;
constexpr size_t kCommentKept = 255;
constexpr size_t kAesKeyLength = 32;
constexpr size_t kAesBlockLength = 16;
constexpr size_t kHmacBlock = 64;
constexpr size_t kErrorTextSize = 256;
constexpr size_t kTypeNameLength = 7;

// The public blob's leading key type string: length 7 and the name.
const uint8_t kRsaBlobHeader[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
const uint8_t kDsaBlobHeader[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'};

// Tests a prefix without reading past end. A null position gives false, so the result of next_line
// can be passed straight in, and a text that ends early is reported as the missing header. Only
// the prefix is compared; what follows it on the line is not looked at.
bool StartsWith(const char* at, const char* end, const char* prefix)
{
    size_t length = strlen(prefix);
    return at != nullptr && static_cast<size_t>(end - at) >= length && memcmp(at, prefix, length) == 0;
}

// Skips the blanks after a header's colon; a line end is the value's end,
// so an empty value stays empty.
const char* SkipBlanks(const char* at, const char* end)
{
    while (at < end && (*at == ' ' || *at == '\t'))
        ++at;
    return at;
}

// The value after a line's header and its blanks.
const char* ValueOf(const char* line, const char* end, const char* header)
{
    // The line must already have passed StartsWith for this header; otherwise the added length
    // could run past end.
    return SkipBlanks(line + strlen(header), end);
}

// The leading decimal count of a value; 0 when it has none or is too long
// to be a line count.
int ParseCount(const char* at, const char* end)
{
    int count = 0;
    int digits = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        // A fifth digit gives 0, which the callers refuse as a count below 1; this also keeps the
        // sum at 9999 or less. "12" gives 1 x 10 + 2 = 12, and "00012" gives 0.
        if (++digits > 4)
            return 0;
        count = count * 10 + (*at - '0');
    }
    return count;
}

// Missing means the text ended before the announced number of lines; Corrupted means a line of bad
// length, an invalid group of four, or no decoded bytes at all.
enum class BlobRead { Ok, Missing, Corrupted };

// keyfile_read_blob: the count Base64 lines after header into blob (count x
// 48 bytes), with the decoded length and the start of the last line read.
BlobRead ReadBlob(SSHVars* ctx, const char* header, const char* end, int count, CWipedBuffer* blob, size_t* length,
                  const char** lastLine)
{
    // Sized for full lines. As each line is held to 64 characters below, the decoded bytes cannot
    // outgrow it, whatever count the file announces.
    AllocateWipedBuffer(ctx, blob, static_cast<size_t>(count) * kBytesPerLine);
    size_t used = 0;
    const char* line = header;
    for (int i = 0; i < count; ++i) {
        line = next_line(line, end);
        if (line == nullptr)
            return BlobRead::Missing;
        const char* stop = line;
        // Stops at any white space, so a carriage return before the line feed is not taken as
        // Base64.
        while (stop < end && !isspace(static_cast<unsigned char>(*stop)))
            ++stop;
        size_t chars = static_cast<size_t>(stop - line);
        // Checked before decoding: a longer line could overrun the blob, and a length that is no
        // multiple of 4 would make the last group read past the line's end.
        if (chars > kMaxLineChars || chars % 4 != 0)
            return BlobRead::Corrupted;
        for (size_t at = 0; at < chars; at += 4) {
            int decoded = base64_decode_quad(line + at, blob->Data() + used);
            if (decoded == 0)
                return BlobRead::Corrupted;
            // Advances by the bytes really produced, since a padded group gives 1 or 2 instead of
            // 3. A 64-character line ending in "==" therefore adds 15 x 3 + 1 = 46.
            used += static_cast<size_t>(decoded);
        }
    }
    // Lines without characters pass the checks above, so a blob made only of such lines is caught
    // here.
    if (used == 0)
        return BlobRead::Corrupted;
    *length = used;
    *lastLine = line;
    return BlobRead::Ok;
}

// The parts of a PuTTY key text, as far as the reader took them.
struct PuttyParts {
    int type = KEY_UNSPEC;
    bool encrypted = false;
    // Points into the caller's text and is not null-terminated, so commentLength must go with it
    // and the text must outlive this struct.
    const char* comment = "";
    size_t commentLength = 0;
    CWipedBuffer publicBlob;
    size_t publicLength = 0;
    // Holds the bytes as decoded from the file until DecipherPrivateBlob swaps in the plain ones
    // and sets privateLength again.
    CWipedBuffer privateBlob;
    size_t privateLength = 0;
    uint8_t mac[kPuttyMacLength] = {};
};

// Takes the text apart; null on success, else the failure's message.
const char* ParseText(SSHVars* ctx, const char* text, const char* end, const char* passphrase, PuttyParts* parts)
{
    if (static_cast<size_t>(end - text) < kMinimumLength || !StartsWith(text, end, kHeader))
        return "PuTTY key key type missing\n";
    const char* at = ValueOf(text, end, kHeader);
    // The type chosen here later selects the blob header, the field table and the name that goes
    // into the MAC.
    if (StartsWith(at, end, "ssh-rsa"))
        parts->type = KEY_RSA;
    else if (StartsWith(at, end, "ssh-dss"))
        parts->type = KEY_DSA;
    else
        return "PuTTY key type not recognized\n";

    const char* line = next_line(at, end);
    if (!StartsWith(line, end, "Encryption:"))
        return "PuTTY key encryption type missing\n";
    at = ValueOf(line, end, "Encryption:");
    if (StartsWith(at, end, "aes256-cbc")) {
        // Refused here so that the later steps can call strlen on the pass phrase of an encrypted
        // key without a null check.
        if (passphrase == nullptr || passphrase[0] == '\0')
            return "PuTTY key encryption requires password -- none provided\n";
        parts->encrypted = true;
    } else if (!StartsWith(at, end, "none")) {
        return "PuTTY key encryption type not recognized\n";
    }

    line = next_line(at, end);
    // The comment line is optional. Without it the length stays 0, and the same line is tested for
    // the next header.
    if (StartsWith(line, end, "Comment:")) {
        parts->comment = ValueOf(line, end, "Comment:");
        const char* stop = parts->comment;
        // Stops at either line-end character, so a carriage return stays out of the comment and
        // out of the MAC computed over it.
        while (stop < end && *stop != '\r' && *stop != '\n')
            ++stop;
        parts->commentLength = static_cast<size_t>(stop - parts->comment);
        line = next_line(parts->comment, end);
    }
    if (!StartsWith(line, end, "Public-Lines:"))
        return "PuTTY key public lines missing\n";
    int count = ParseCount(ValueOf(line, end, "Public-Lines:"), end);
    if (count < 1 || count > kMaxLines)
        return "PuTTY key public lines not valid\n";
    // The current line goes in as the header and comes back as the last Base64 line, so the
    // next_line call after the switch lands on the header that follows the blob.
    switch (ReadBlob(ctx, line, end, count, &parts->publicBlob, &parts->publicLength, &line)) {
    case BlobRead::Missing:
        return "PuTTY key public key missing\n";
    case BlobRead::Corrupted:
        return "PuTTY key public key corrupted\n";
    case BlobRead::Ok:
        break;
    }

    line = next_line(line, end);
    if (!StartsWith(line, end, "Private-Lines:"))
        return "PuTTY key private lines missing\n";
    count = ParseCount(ValueOf(line, end, "Private-Lines:"), end);
    if (count < 1 || count > kMaxLines)
        return "PuTTY key private lines not valid\n";
    switch (ReadBlob(ctx, line, end, count, &parts->privateBlob, &parts->privateLength, &line)) {
    case BlobRead::Missing:
        return "PuTTY key private key missing\n";
    case BlobRead::Corrupted:
        return "PuTTY key private key corrupted\n";
    case BlobRead::Ok:
        break;
    }

    line = next_line(line, end);
    if (!StartsWith(line, end, "Private-MAC:"))
        return "PuTTY key private MAC missing\n";
    at = ValueOf(line, end, "Private-MAC:");
    // Guarantees that all the digits read by the loop lie inside the text; the MAC may be the last
    // thing in it, with no line end.
    if (static_cast<size_t>(end - at) < kMacHexDigits)
        return "PuTTY key private MAC corrupted\n";
    for (size_t i = 0; i < kPuttyMacLength; ++i) {
        int high = hex_digit_value(at[2 * i]);
        int low = hex_digit_value(at[2 * i + 1]);
        // hex_digit_value gives 256 for a character that is no hex digit, so one comparison
        // catches it. The pair "a7" gives 10 << 4 | 7 = 0xA7.
        if (high > 15 || low > 15)
            return "PuTTY key private MAC corrupted\n";
        parts->mac[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return nullptr;
}

// SHA-1 of the 4-byte big-endian number followed by the pass phrase.
bool PassphraseDigest(uint32_t number, const char* passphrase, uint8_t* out)
{
    // The number goes first so that one pass phrase yields different digests for 0 and 1, which
    // DecipherPrivateBlob joins into key material.
    uint8_t prefix[4];
    write_be32(prefix, number);
    EvpMdCtxPtr digest(EVP_MD_CTX_new());
    return digest && EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1 &&
           EVP_DigestUpdate(digest.get(), prefix, sizeof prefix) == 1 &&
           EVP_DigestUpdate(digest.get(), passphrase, strlen(passphrase)) == 1 &&
           EVP_DigestFinal_ex(digest.get(), out, nullptr) == 1;
}

// Deciphers the private blob in place of the enciphered one. On failure
// *failedCall names the OpenSSL step that failed, or is null when the memory
// was missing (an error 104 is recorded then).
bool DecipherPrivateBlob(SSHVars* ctx, const char* passphrase, PuttyParts* parts, const char** failedCall)
{
    *failedCall = nullptr;
    CWipedBuffer plain;
    // One block more than the input, since EVP_DecryptUpdate may need room for up to a block
    // beyond the length it is given.
    if (!plain.Allocate(parts->privateLength + kAesBlockLength)) {
        error(ctx, SSH_ERR_MEMORY, "Unable to allocate buffer for decrypting private key.");
        return false;
    }
    // Two SHA-1 digests of 20 bytes stand end to end here. AES-256 takes the first 32 bytes: the
    // whole of digest 0 and 12 bytes of digest 1.
    uint8_t key[2 * kPuttyMacLength];
    uint8_t iv[kAesBlockLength] = {};
    EvpCipherCtxPtr cipher(EVP_CIPHER_CTX_new());
    // The cipher is chosen first and the key and IV are set last, after key length and padding.
    // Padding is off, so the output keeps the full input length and a wrong pass phrase normally
    // shows up only at the MAC check. A failure anywhere in this chain, the digests included, is
    // reported as EVP_DecryptInit.
    if (!PassphraseDigest(0, passphrase, key) || !PassphraseDigest(1, passphrase, key + kPuttyMacLength) ||
        !cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(cipher.get(), kAesKeyLength) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
        EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key, iv) != 1)
        *failedCall = "EVP_DecryptInit";
    // The cipher context has its own key schedule by now, so the copy on the stack is wiped at
    // once, on the failure path too.
    OPENSSL_cleanse(key, sizeof key);
    int updated = 0;
    int finished = 0;
    if (*failedCall == nullptr && EVP_DecryptUpdate(cipher.get(), plain.Data(), &updated, parts->privateBlob.Data(),
                                                    static_cast<int>(parts->privateLength)) != 1)
        *failedCall = "EVP_DecryptUpdate";
    // With padding off this fails when the input was not a whole number of 16-byte blocks: 50
    // bytes would leave 2 over.
    if (*failedCall == nullptr && EVP_DecryptFinal_ex(cipher.get(), plain.Data() + updated, &finished) != 1)
        *failedCall = "EVP_DecryptFinal";
    if (*failedCall != nullptr)
        return false;
    parts->privateLength = static_cast<size_t>(updated + finished);
    // Assign puts the plain bytes where the enciphered ones were, so MacMatches and BuildKey read
    // privateBlob alike for encrypted and unencrypted keys.
    if (!parts->privateBlob.Assign(plain.Data(), parts->privateLength)) {
        error(ctx, SSH_ERR_MEMORY, "Unable to allocate buffer for decrypting private key.");
        return false;
    }
    return true;
}

// Checks the file's MAC over the key type, encryption, comment and blobs.
bool MacMatches(const char* passphrase, const PuttyParts& parts)
{
    // The names are rebuilt from the parsed values, so the MAC covers the exact algorithm names
    // and not whatever else stood on those lines.
    const char* typeName = parts.type == KEY_RSA ? "ssh-rsa" : "ssh-dss";
    const char* encryption = parts.encrypted ? "aes256-cbc" : "none";
    const KeyfileMacPiece strings[] = {
        {reinterpret_cast<const uint8_t*>(typeName), kTypeNameLength},
        {reinterpret_cast<const uint8_t*>(encryption), strlen(encryption)},
        {reinterpret_cast<const uint8_t*>(parts.comment), parts.commentLength},
        {parts.publicBlob.Data(), parts.publicLength},
        {parts.privateBlob.Data(), parts.privateLength},
    };
    constexpr size_t kStrings = sizeof strings / sizeof strings[0];
    // The pieces below point into this array, so it must live until the MAC is computed.
    uint8_t lengths[kStrings][4];
    KeyfileMacPiece pieces[2 * kStrings];
    for (size_t i = 0; i < kStrings; ++i) {
        // Each string is preceded by its length, so the borders between strings are covered as
        // well. "ssh-rsa" enters the MAC as 00 00 00 07 and its 7 bytes; five strings make ten
        // pieces.
        write_be32(lengths[i], static_cast<uint32_t>(strings[i].length));
        pieces[2 * i] = {lengths[i], 4};
        pieces[2 * i + 1] = strings[i];
    }
    uint8_t key[kPuttyMacLength];
    uint8_t mac[kPuttyMacLength];
    // An unencrypted file's MAC key does not involve a pass phrase, so one supplied by the caller
    // is ignored here.
    keyfile_mac_key(parts.encrypted ? passphrase : nullptr, key);
    keyfile_hmac_sha1(key, sizeof key, pieces, 2 * kStrings, mac);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of the MAC matched.
    bool matches = CRYPTO_memcmp(mac, parts.mac, sizeof mac) == 0;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(mac, sizeof mac);
    return matches;
}

// One number of a key blob, the messages that refuse it and the blob it is in.
struct NumberField {
    bool inPrivateBlob;
    const char* lengthMessage;
    const char* dataMessage;
};

// The order is that of the numbers in the blobs, and it fixes their indexes: e 0, n 1, d 2, p 3, q
// 4, iqmp 5. RsaExponents and BuildKey use these indexes, so a change here must be made there too.
const NumberField kRsaFields[] = {
    {false, "PuTTY RSA public key E length invalid.", "PuTTY RSA public key E data invalid."},
    {false, "PuTTY RSA public key N length invalid.", "PuTTY RSA public key N data invalid."},
    {true, "PuTTY RSA private key D length invalid.", "PuTTY RSA private key D data invalid."},
    {true, "PuTTY RSA private key P length invalid.", "PuTTY RSA private key P data invalid."},
    {true, "PuTTY RSA private key Q length invalid.", "PuTTY RSA private key Q data invalid."},
    {true, "PuTTY RSA private key IQMP length invalid.", "PuTTY RSA private key IQMP data invalid."},
};
// Indexes are p 0, q 1, g 2, public key 3 and private key 4, the order in which BuildKey fills
// KeyDsaNumbers.
const NumberField kDsaFields[] = {
    {false, "PuTTY DSS public key P length invalid.", "PuTTY DSS public key P data invalid."},
    {false, "PuTTY DSS public key Q length invalid.", "PuTTY DSS public key Q data invalid."},
    {false, "PuTTY DSS public key G length invalid.", "PuTTY DSS public key G data invalid."},
    {false, "PuTTY DSS public key pub_key length invalid.", "PuTTY DSS public key pub_key data invalid."},
    {true, "PuTTY DSS private key length invalid.", "PuTTY DSS private key data invalid."},
};
constexpr size_t kRsaFieldCount = sizeof kRsaFields / sizeof kRsaFields[0];
constexpr size_t kDsaFieldCount = sizeof kDsaFields / sizeof kDsaFields[0];

// A read position in a blob.
struct BlobCursor {
    // Keeps at no greater than length, so that length - at, an unsigned subtraction, cannot wrap.
    const uint8_t* data;
    size_t length;
    size_t at;
};

// Reads the fields in order, each a 4-byte length that fits its blob and is
// not 0, then the bytes; null on success, else the failure's message.
const char* ReadNumbers(const NumberField* fields, size_t count, BlobCursor* publicBlob, BlobCursor* privateBlob,
                        BignumPtr* numbers)
{
    for (size_t i = 0; i < count; ++i) {
        BlobCursor* blob = fields[i].inPrivateBlob ? privateBlob : publicBlob;
        if (blob->length - blob->at < 4)
            return fields[i].lengthMessage;
        uint32_t length = read_be32(blob->data + blob->at);
        blob->at += 4;
        // Compared with the bytes left rather than added to the position, so a huge length from
        // the file cannot overflow the test.
        if (length == 0 || length > blob->length - blob->at)
            return fields[i].lengthMessage;
        // The bytes are taken as an unsigned big-endian number: 00 00 00 03 01 00 01 gives 65537
        // and moves the cursor by 7 in all.
        numbers[i].reset(BN_bin2bn(blob->data + blob->at, static_cast<int>(length), nullptr));
        if (!numbers[i])
            return fields[i].dataMessage;
        blob->at += length;
    }
    return nullptr;
}

// The CRT exponents of the RSA numbers (e, n, d, p, q, iqmp) into dmp1 and
// dmq1; null on success, else the failure's message.
const char* RsaExponents(const BignumPtr* numbers, BignumPtr* dmp1, BignumPtr* dmq1)
{
    BnCtxPtr bnContext(BN_CTX_new());
    if (!bnContext)
        return "BN_CTX_new() failed.";
    BignumPtr scratch(BN_new());
    dmp1->reset(BN_new());
    dmq1->reset(BN_new());
    if (!scratch || !*dmp1 || !*dmq1)
        return "BN_new() failed.";
    // dmp1 is d mod (p - 1) and dmq1 is d mod (q - 1). The file does not store them, so they are
    // worked out here. With p = 11, q = 3 and d = 7 they are 7 mod 10 = 7 and 7 mod 2 = 1.
    const BIGNUM* d = numbers[2].get();
    if (BN_sub(scratch.get(), numbers[3].get(), BN_value_one()) == 0)
        return "BN_sub() failed.";
    // Fails when p is 1, since the divisor is then 0; the same holds for q below.
    if (BN_mod(dmp1->get(), d, scratch.get(), bnContext.get()) == 0)
        return "DMP1 calculation failed.";
    if (BN_sub(scratch.get(), numbers[4].get(), BN_value_one()) == 0)
        return "BN_sub() failed.";
    if (BN_mod(dmq1->get(), d, scratch.get(), bnContext.get()) == 0)
        return "DMQ1 calculation failed.";
    return nullptr;
}

// Makes the key of the deciphered blobs; null after its message.
KeyRecord* BuildKey(SSHVars* ctx, const PuttyParts& parts)
{
    bool rsa = parts.type == KEY_RSA;
    const uint8_t* header = rsa ? kRsaBlobHeader : kDsaBlobHeader;
    // Both headers are 11 bytes long, so the size of the RSA one serves for either type. The
    // length test comes first, to keep memcmp inside the blob. This also ties the type inside the
    // blob to the one named in the text.
    if (parts.publicLength < sizeof kRsaBlobHeader || memcmp(parts.publicBlob.Data(), header, sizeof kRsaBlobHeader)) {
        debug(ctx, rsa ? "PuTTY RSA public key header is not valid." : "PuTTY DSS public key header is not valid.");
        return nullptr;
    }
    // The public cursor starts past the type string, while the private blob has no such header and
    // starts at 0. Bytes left after the last number, such as cipher padding, are not looked at.
    BlobCursor publicBlob = {parts.publicBlob.Data(), parts.publicLength, sizeof kRsaBlobHeader};
    BlobCursor privateBlob = {parts.privateBlob.Data(), parts.privateLength, 0};
    // Sized for RSA's six numbers; DSA fills five. The array keeps ownership throughout, as the
    // key constructors are handed plain pointers, and frees the numbers on return.
    BignumPtr numbers[kRsaFieldCount];
    const char* failure = rsa ? ReadNumbers(kRsaFields, kRsaFieldCount, &publicBlob, &privateBlob, numbers)
                              : ReadNumbers(kDsaFields, kDsaFieldCount, &publicBlob, &privateBlob, numbers);
    if (failure != nullptr) {
        debug(ctx, "%s", failure);
        return nullptr;
    }
    if (!rsa) {
        KeyDsaNumbers dsa = {numbers[0].get(), numbers[1].get(), numbers[2].get(), numbers[3].get(), numbers[4].get()};
        KeyRecord* key = key_new_dsa(ctx, &dsa);
        if (key != nullptr)
            debug(ctx, "PuTTY DSS key converted successfully.");
        return key;
    }
    BignumPtr dmp1;
    BignumPtr dmq1;
    failure = RsaExponents(numbers, &dmp1, &dmq1);
    if (failure != nullptr) {
        debug(ctx, "%s", failure);
        return nullptr;
    }
    // The order changes here from that of the blobs to n, e, d, iqmp, p, q, dmp1, dmq1, hence the
    // indexes 1, 0, 2, 5, 3, 4.
    KeyRsaNumbers rsaNumbers = {numbers[1].get(), numbers[0].get(), numbers[2].get(), numbers[5].get(),
                                numbers[3].get(), numbers[4].get(), dmp1.get(),       dmq1.get()};
    KeyRecord* key = key_new_rsa(ctx, KEY_RSA, &rsaNumbers);
    if (key != nullptr)
        debug(ctx, "PuTTY RSA key converted successfully.");
    return key;
}

// The comment for the caller, at most 255 characters of it.
char* KeptComment(SSHVars* ctx, const PuttyParts& parts)
{
    // Only the caller's copy is cut; the MAC has already been checked over the full comment.
    size_t kept = parts.commentLength < kCommentKept ? parts.commentLength : kCommentKept;
    char* comment = static_cast<char*>(xmalloc(ctx, kept + 1));
    memcpy(comment, parts.comment, kept);
    comment[kept] = '\0';
    return comment;
}

}  // namespace

// Turns four Base64 characters into 1 to 3 bytes and returns how many, or 0 for an invalid group,
// with nothing written. Each character carries 6 bits, and trailing "=" signs shorten the result:
// "TWFu" gives the 3 bytes of "Man", "TWE=" 2 and "TQ==" 1.
int base64_decode_quad(const char* quad, uint8_t* out)
{
    constexpr int kPad = -1;
    constexpr int kInvalid = -2;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        char c = quad[i];
        if (c >= 'A' && c <= 'Z')
            values[i] = c - 'A';
        else if (c >= 'a' && c <= 'z')
            values[i] = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            values[i] = c - '0' + 52;
        else if (c == '+')
            values[i] = 62;
        else if (c == '/')
            values[i] = 63;
        else if (c == '=')
            values[i] = kPad;
        else
            values[i] = kInvalid;
        if (values[i] == kInvalid)
            return 0;
    }
    // Padding may stand only in the last place or the last two: one byte already needs two
    // characters, and "=" followed by a digit is no valid ending.
    if (values[0] == kPad || values[1] == kPad || (values[2] == kPad && values[3] != kPad))
        return 0;
    // For "TWFu" the values are 19, 22, 5, 46: 19 << 2 | 22 >> 4 = 77, then 6 << 4 | 5 >> 2 = 97,
    // then 1 << 6 | 46 = 110.
    out[0] = static_cast<uint8_t>(values[0] << 2 | values[1] >> 4);
    if (values[2] == kPad)
        return 1;
    out[1] = static_cast<uint8_t>((values[1] & 0xF) << 4 | values[2] >> 2);
    if (values[3] == kPad)
        return 2;
    out[2] = static_cast<uint8_t>((values[2] & 0x3) << 6 | values[3]);
    return 3;
}

// Finds the start of the line after position, or null when there is none. A null position gives
// null again, so a chain of calls needs no check in between.
const char* next_line(const char* position, const char* end)
{
    if (position == nullptr || position >= end)
        return nullptr;
    const char* lineFeed = static_cast<const char*>(memchr(position, '\n', static_cast<size_t>(end - position)));
    // A line feed that ends the text has no line after it, so a pointer returned from here can be
    // read at least once.
    if (lineFeed == nullptr || lineFeed + 1 >= end)
        return nullptr;
    return lineFeed + 1;
}

// Gives 0 to 15 for a hex digit of either case, and 256, out of range for a digit, for anything
// else.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 256;
}

void keyfile_mac_key(const char* passphrase, uint8_t key[kPuttyMacLength])
{
    EvpMdCtxPtr digest(EVP_MD_CTX_new());
    bool done = digest && EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1 &&
                EVP_DigestUpdate(digest.get(), kMacKeyText, sizeof kMacKeyText - 1) == 1 &&
                (passphrase == nullptr || EVP_DigestUpdate(digest.get(), passphrase, strlen(passphrase)) == 1) &&
                EVP_DigestFinal_ex(digest.get(), key, nullptr) == 1;
    // A digest that cannot be made leaves a key that no file's MAC matches
    // by chance: the file is then refused as having a bad MAC.
    if (!done)
        memset(key, 0, kPuttyMacLength);
}

// Computes HMAC-SHA1 over the pieces as if they were one run of bytes, so the caller need not join
// them in a buffer. The inner digest covers the key pad and the pieces, the outer one the other
// key pad and the inner digest.
void keyfile_hmac_sha1(const uint8_t* key, size_t keyLength, const KeyfileMacPiece* pieces, size_t count,
                       uint8_t mac[kPuttyMacLength])
{
    uint8_t innerPad[kHmacBlock] = {};
    uint8_t outerPad[kHmacBlock] = {};
    memcpy(innerPad, key, keyLength < kHmacBlock ? keyLength : kHmacBlock);
    // Copied before the XOR loop, so both pads start from the same zero-filled key block.
    memcpy(outerPad, innerPad, kHmacBlock);
    for (size_t i = 0; i < kHmacBlock; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5C;
    }
    uint8_t inner[kPuttyMacLength];
    EvpMdCtxPtr digest(EVP_MD_CTX_new());
    bool done = digest && EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1 &&
                EVP_DigestUpdate(digest.get(), innerPad, kHmacBlock) == 1;
    for (size_t i = 0; done && i < count; ++i)
        done = EVP_DigestUpdate(digest.get(), pieces[i].data, pieces[i].length) == 1;
    // The same context is finished and started again for the outer digest; the chain stops at the
    // first call that fails.
    done = done && EVP_DigestFinal_ex(digest.get(), inner, nullptr) == 1 &&
           EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1 &&
           EVP_DigestUpdate(digest.get(), outerPad, kHmacBlock) == 1 &&
           EVP_DigestUpdate(digest.get(), inner, sizeof inner) == 1 &&
           EVP_DigestFinal_ex(digest.get(), mac, nullptr) == 1;
    if (!done)
        memset(mac, 0, kPuttyMacLength);
    OPENSSL_cleanse(innerPad, sizeof innerPad);
    OPENSSL_cleanse(outerPad, sizeof outerPad);
    OPENSSL_cleanse(inner, sizeof inner);
}

// Returns a key the caller owns, or null after logging or recording why. The comment is written
// only on success and only if asked for; otherwise *comment keeps its old value.
KeyRecord* LoadPuttyPrivateKey(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                               char** comment)
{
    if (text == nullptr) {
        debug(ctx, "PuTTY key key type missing\n");
        return nullptr;
    }
    const char* begin = reinterpret_cast<const char*>(text);
    PuttyParts parts;
    const char* failure = ParseText(ctx, begin, begin + length, passphrase, &parts);
    if (failure == nullptr && parts.encrypted) {
        const char* failedCall = nullptr;
        if (!DecipherPrivateBlob(ctx, passphrase, &parts, &failedCall)) {
            char errorText[kErrorTextSize];
            // Without a named call the failure was one of memory, which DecipherPrivateBlob has
            // already recorded.
            if (failedCall != nullptr)
                debug(ctx, "LoadPuttyPrivateKey %s error: %s", failedCall,
                      ssh_openssl_error(errorText, sizeof errorText));
            return nullptr;
        }
    }
    // This must follow deciphering, as the MAC is made over the plain private blob. It is also
    // where a wrong pass phrase comes to light.
    if (failure == nullptr && !MacMatches(passphrase, parts))
        failure = "LoadPuttyPrivateKey MAC verify error\n";
    if (failure != nullptr) {
        debug(ctx, "%s", failure);
        return nullptr;
    }
    // KeyOwner holds the key while the comment is copied, and release then passes it to the
    // caller; it holds null if BuildKey failed.
    KeyOwner key(ctx, BuildKey(ctx, parts));
    if (key.get() != nullptr && comment != nullptr)
        *comment = KeptComment(ctx, parts);
    return key.release();
}
