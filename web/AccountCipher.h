#pragma once
#include <cstddef>
#include <string>

// The line format and cipher of the web server's account file. A line is a
// comment ("#..."), a text in the clear, or "::::" and upper-case hexadecimal
// digits of an enciphered block: three-key triple DES in ECB mode, keyed by a
// key text repeated to 24 bytes, over 5 sequence bytes s .. s+4, the text, a
// zero byte and filler bytes continuing the sequence (the byte at offset j is
// s + j), padded to a multiple of 48 bytes.

// Block size of an enciphered line, in bytes.
constexpr size_t kAccountBlockUnit = 48;
constexpr char kEncipheredLinePrefix[] = "::::";
// Longest line the account file may hold, in characters.
constexpr size_t kMaxAccountLineLength = 2047;

// Enciphers or deciphers count bytes in place with the key text; count is a
// multiple of 8 (a last partial block is filled with zero bytes and
// enciphered whole, so data must have room up to the next multiple of 8).
// 1, or 0 when the cipher could not be set up.
int CryptAccountText(unsigned char* data, const char* keyText, size_t count, int encipher);

// Removes leading and trailing blanks, tabs, CRs and LFs in place; returns
// the new length.
size_t TrimWhitespace(char* text);

// The bytes of an account file being read line by line.
struct AccountTextReader {
    const char* position;
    const char* end;
};

// Results of ReadAccountLine.
constexpr int kAccountLineEnd = 0;
constexpr int kAccountLineRead = 1;
constexpr int kAccountLineBad = -1;

// Reads the next line that is not empty after trimming into out (cut to
// outSize - 1 characters): a comment or clear line unchanged, an enciphered
// line deciphered with the key text (enciphered set). kAccountLineEnd at the
// end of the text; kAccountLineBad for a line longer than
// kMaxAccountLineLength, or an enciphered line that is not a whole number of
// blocks of hexadecimal digits or whose sequence bytes or end do not decipher
// right (the wrong key, or no key: a null key text).
int ReadAccountLine(char* out, AccountTextReader& reader, const char* keyText, size_t outSize, int* enciphered);

// Appends the line for the text to out: in the clear the text and a line
// feed; enciphered "::::", the block in upper-case hexadecimal and a line
// feed. Each enciphered line takes the next value of a process-wide sequence
// that starts at the current time, so equal texts give different lines.
// 1, or 0 when the cipher failed or memory ran out.
int WriteAccountLine(const char* text, const char* keyText, std::string& out, int encipher);

// The block length of an enciphered line for a text of n bytes: the smallest
// multiple of 48 that holds n + 6 bytes.
constexpr size_t AccountBlockLength(size_t n)
{
    return ((n + 53) / kAccountBlockUnit) * kAccountBlockUnit;
}
