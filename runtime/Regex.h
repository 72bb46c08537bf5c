#pragma once
#include <memory>
#include <pcre.h>

// A compiled PCRE pattern with the offsets of its last match. It lives on
// the stack of the one operation that matches with it.
class CRegex {
public:
    // 99 capture pairs of three integers each, as pcre_exec wants them.
    static constexpr int kOffsetCount = 300;
    // Exec refuses this many pairs or more.
    static constexpr int kMaxPairs = 100;
    static constexpr int kErrorTextSize = 256;

    CRegex();
    ~CRegex();
    CRegex(const CRegex&) = delete;
    CRegex& operator=(const CRegex&) = delete;

    // Compiles the pattern (an earlier one is freed first); null tables make
    // PCRE use its built-in character tables. 0, or -1 with the error text
    // set to PCRE's message and the offset where it stopped.
    int Compile(const char* pattern, int options, const unsigned char* tables);
    // Matches the whole zero-terminated subject from its start, keeping at
    // most `pairs` offset pairs. 0 on a match, else PCRE's negative result
    // (-8 when pairs is kMaxPairs or more) with the error text set.
    int Exec(const char* subject, int options, int pairs);
    // The number of offset pairs that the last match set.
    int GetMatchCount() const { return m_matchCount; }
    // Copies the text of pair `index` of the last match of `subject`, cut to
    // size - 1 characters, into the buffer and terminates it; null when the
    // pair was not set. A group that took no part gives an empty text.
    char* GetSubstring(const char* subject, int index, char* buffer, int size) const;
    const char* GetErrorText() const { return m_errorText; }
    // Frees the pattern and forgets the last match.
    void Free();

private:
    struct PcreFree {
        void operator()(pcre* code) const { pcre_free(code); }
    };

    // Forgets the last match and the error text; the pattern is left to Free.
    void Clear();

    std::unique_ptr<pcre, PcreFree> m_code;
    int m_offsets[kOffsetCount];
    int m_matchCount = 0;
    char m_errorText[kErrorTextSize];
};
