// libFuzzer target: a properties file as it may lie on disk, read into a
// store, written back as text and read again: what was saved must load back.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "runtime/PropertyStore.h"

namespace {

// The whole store as text, in a buffer doubled until it fits.
std::string SerializeAll(CPropertyStore& store)
{
    for (int size = 256; size <= (1 << 26); size *= 2) {
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
        int result = store.Serialize(buffer.get(), size);
        if (result > 0) {
            FUZZ_CHECK(buffer[result - 1] == '\0' && strlen(buffer.get()) == static_cast<size_t>(result - 1));
            return std::string(buffer.get(), static_cast<size_t>(result - 1));
        }
        FUZZ_CHECK(result == -1);
    }
    FUZZ_CHECK(!"the text never fit");
    return {};
}

bool NeedsEscape(char c)
{
    return c == ' ' || c == '!' || c == '#' || c == ':' || c == '=' || c == '\\';
}

size_t EscapedLength(const std::string& text)
{
    size_t length = text.size();
    for (char c : text)
        length += NeedsEscape(c);
    return length;
}

// Reads serialized text line by line: every backslash escapes the next
// character, the first '=' that is not escaped ends the key.
std::vector<std::pair<std::string, std::string>> DecodeSerialized(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> entries;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        FUZZ_CHECK(end != std::string::npos);
        std::string key;
        std::string value;
        bool inValue = false;
        for (size_t i = position; i < end; ++i) {
            char c = text[i];
            if (c == '\\') {
                FUZZ_CHECK(i + 1 < end && NeedsEscape(text[i + 1]));
                c = text[++i];
            } else if (c == '=' && !inValue) {
                inValue = true;
                continue;
            } else {
                FUZZ_CHECK(!NeedsEscape(c) && c != '\r' && c != '\0');
            }
            (inValue ? value : key).push_back(c);
        }
        FUZZ_CHECK(inValue && !key.empty());
        entries.emplace_back(std::move(key), std::move(value));
        position = end + 1;
    }
    return entries;
}

std::string ValueOf(CPropertyStore& store, const std::string& key)
{
    std::vector<char> buffer(CPropertyStore::kMaxTextValueLength * 2 + 2);
    int length = store.GetString(key.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()));
    FUZZ_CHECK(length >= 0);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    CPropertyStore first;
    FUZZ_CHECK(first.ParseText(text, static_cast<int>(size)) == static_cast<int>(size));
    std::string saved = SerializeAll(first);

    // Every entry is written once, in ascending byte order, as the store holds it.
    std::vector<std::pair<std::string, std::string>> entries = DecodeSerialized(saved);
    bool allFit = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, value] = entries[i];
        FUZZ_CHECK(i == 0 || strcmp(entries[i - 1].first.c_str(), key.c_str()) < 0);
        FUZZ_CHECK(key.size() <= CPropertyStore::kMaxTextKeyLength);
        FUZZ_CHECK(value.size() <= CPropertyStore::kMaxTextValueLength);
        FUZZ_CHECK(ValueOf(first, key) == value);
        allFit = allFit && EscapedLength(key) <= CPropertyStore::kMaxTextKeyLength &&
                 EscapedLength(value) <= CPropertyStore::kMaxTextValueLength;
    }

    // Loading the saved text gives the same entries back. A key or value
    // whose escaped form is longer than a line keeps is cut on loading (its
    // cut key may then name another entry), so only stores without such
    // entries are compared.
    if (!allFit)
        return 0;
    CPropertyStore second;
    second.ParseText(saved.data(), static_cast<int>(saved.size()));
    for (const auto& [key, value] : entries)
        FUZZ_CHECK(ValueOf(second, key) == value);
    FUZZ_CHECK(SerializeAll(second) == saved);
    return 0;
}
