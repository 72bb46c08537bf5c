#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The Linux stand-in for the registry: keys holding named string and 32-bit
// values, kept in one text file. Key and value names compare without regard
// to case; a key's parents exist as long as it does. Readers see the last
// complete write; writers take an flock on a lock file beside the store, read
// it, change it and write a new file that is renamed over the old one (mode
// 0600). A file that cannot be parsed is never overwritten.
class KeyStore {
public:
    enum class ValueType { String, Dword };

    struct Value {
        std::string name;
        ValueType type = ValueType::String;
        std::string text;
        uint32_t number = 0;
    };

    // The keys and values of the store as one read or update sees them.
    class Tree {
    public:
        bool KeyExists(const char* key) const;
        // Creates the key when it is missing; false for a name that cannot
        // be stored (empty, or holding a control character).
        bool CreateKey(const char* key);
        // Removes the key and its subkeys; false when there was none.
        bool DeleteKey(const char* key);
        // The value, or null when the key or the value is missing.
        const Value* FindValue(const char* key, const char* name) const;
        // Create the key when needed; false for names that cannot be stored.
        bool SetString(const char* key, const char* name, const char* text);
        bool SetDword(const char* key, const char* name, uint32_t number);
        // False when the value was missing.
        bool DeleteValue(const char* key, const char* name);

        std::string Serialize() const;
        // Replaces the contents by the parsed text; false (contents emptied)
        // when a line is not understood.
        bool Parse(const char* text, size_t length);

    private:
        struct Key {
            std::string name;
            std::vector<Value> values;
        };
        Key* FindKey(const char* key);
        const Key* FindKey(const char* key) const;
        Value* SetValue(const char* key, const char* name);

        std::vector<Key> m_keys;
    };

    // The file that the process uses: the environment variable
    // QUILLARCH_REGISTRY when it is set and not empty, else kDefaultPath.
    static constexpr char kDefaultPath[] = "/var/lib/quillarch/registry";
    static constexpr char kPathVariable[] = "QUILLARCH_REGISTRY";
    static std::string Location();

    KeyStore();
    explicit KeyStore(std::string path);

    const std::string& Path() const { return m_path; }
    // The error number of the last failed operation (ENOENT for a missing
    // key or value, EINVAL for a bad name, EBADMSG for a file that cannot be
    // parsed, otherwise the failed system call's).
    int LastError() const { return m_error; }

    // Reads the whole store; a missing file is an empty store.
    bool Read(Tree* tree);
    bool KeyExists(const char* key);
    // False when the value is missing or has the other type.
    bool GetString(const char* key, const char* name, std::string* text);
    bool GetDword(const char* key, const char* name, uint32_t* number);

    // Each write is one locked update.
    bool CreateKey(const char* key);
    bool DeleteKey(const char* key);
    bool SetString(const char* key, const char* name, const char* text);
    bool SetDword(const char* key, const char* name, uint32_t number);
    bool DeleteValue(const char* key, const char* name);

    // Runs `change` on the current contents while holding the store's lock
    // and writes the result when it returns true. False when the store could
    // not be read or written, or when `change` returned false (LastError is
    // then what `change` left in `*error`, or 0).
    bool Update(const std::function<bool(Tree& tree, int* error)>& change);

private:
    bool Fail(int error);

    std::string m_path;
    int m_error = 0;
};
