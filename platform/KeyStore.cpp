/*
 * Keeps named keys, each with string or 32-bit number values, in one text file. Nothing is cached
 * between calls: a query parses the whole file into a fresh Tree and looks the answer up there,
 * without a lock. A change goes through Update, which holds the writer lock while it reads the
 * file, edits the Tree, serializes it and replaces the file. Names match without regard to case. A
 * call that fails returns false and leaves the reason in m_error.
 */
#include "platform/KeyStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/TextFile.h"

namespace {

constexpr char kHeader[] = "; Quillarch key store\n";
constexpr char kDwordPrefix[] = "dword:";

bool SameName(const std::string& left, const char* right)
{
    return strcasecmp(left.c_str(), right) == 0;
}

// True when `name` is `parent` followed by a backslash and more.
bool IsSubkeyOf(const std::string& name, const char* parent)
{
    // The size must exceed length + 1, so that something follows the backslash. With parent "Soft"
    // (length 4), "Soft\A" has 6 characters and a backslash at index 4, so it matches; "Software"
    // has a 'w' there and does not.
    size_t length = strlen(parent);
    return name.size() > length + 1 && strncasecmp(name.c_str(), parent, length) == 0 && name[length] == '\\';
}

// Key names go unquoted into a "[...]" line, so a line break in one would split the header; all
// control characters are refused. The cast to unsigned char lets bytes from 0x80 up pass, which a
// signed char would turn negative and so below 0x20.
bool StorableName(const char* name, bool emptyAllowed)
{
    if (!name || (!emptyAllowed && !*name))
        return false;
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// Line breaks must be escaped because Parse cuts the file into lines before it looks at quotes.
// ReadQuoted undoes exactly these four escapes, so the two have to change together.
void AppendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

// Reads a quoted text at *p; *p moves past the closing quote.
bool ReadQuoted(const char** p, const char* end, std::string* text)
{
    const char* s = *p;
    if (s >= end || *s != '"')
        return false;
    ++s;
    text->clear();
    while (s < end && *s != '"') {
        if (*s == '\\') {
            // A backslash as the last character has nothing to escape, so the text is malformed,
            // as it is with an unknown escape. On failure *p stays where it was, but *text may
            // hold the part read so far.
            if (++s >= end)
                return false;
            switch (*s) {
            case '\\': *text += '\\'; break;
            case '"': *text += '"'; break;
            case 'n': *text += '\n'; break;
            case 'r': *text += '\r'; break;
            default: return false;
            }
        } else {
            *text += *s;
        }
        ++s;
    }
    if (s >= end)
        return false;
    *p = s + 1;
    return true;
}

bool ReadDword(const char* s, const char* end, uint32_t* number)
{
    size_t prefix = sizeof kDwordPrefix - 1;
    // Exactly eight digits must follow the prefix and end the line, so the value fills at most 32
    // bits and cannot overflow: "dword:0000001f" gives 1 * 16 + 15 = 31.
    if (static_cast<size_t>(end - s) != prefix + 8 || strncmp(s, kDwordPrefix, prefix) != 0)
        return false;
    uint32_t value = 0;
    for (s += prefix; s < end; ++s) {
        int digit;
        if (*s >= '0' && *s <= '9')
            digit = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            digit = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            digit = *s - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *number = value;
    return true;
}

// Holds the store's writer lock: an flock on "<store>.lock", a file that is
// never renamed, so every writer locks the same inode.
class WriterLock {
public:
    explicit WriterLock(const std::string& storePath)
    {
        std::string lockPath = storePath + ".lock";
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it
        // the lock. O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
        m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerReadWrite);
        if (m_fd < 0 && errno == ENOENT && CreateFolderOf(storePath))
            m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerReadWrite);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        // Blocks until the other writer is done; a signal that interrupts the wait only starts it
        // again.
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~WriterLock()
    {
        if (m_fd >= 0)
            close(m_fd);  // closing releases the flock
    }
    // A copy would close the same descriptor twice and release the lock early.
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool Held() const { return m_fd >= 0; }
    int Error() const { return m_error; }

private:
    // The store's own folder (/var/lib/quillarch) may not exist yet.
    static bool CreateFolderOf(const std::string& path)
    {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        // Creates one level only, so the parent must exist. EEXIST counts as success because
        // another process may have made the folder in between.
        return mkdir(path.substr(0, slash).c_str(), 0755) == 0 || errno == EEXIST;
    }

    int m_fd = -1;
    int m_error = 0;
};

}  // namespace

KeyStore::Tree::Key* KeyStore::Tree::FindKey(const char* key)
{
    for (Key& k : m_keys)
        if (SameName(k.name, key))
            return &k;
    return nullptr;
}

const KeyStore::Tree::Key* KeyStore::Tree::FindKey(const char* key) const
{
    for (const Key& k : m_keys)
        if (SameName(k.name, key))
            return &k;
    return nullptr;
}

// A key also exists when only something below it is stored: after CreateKey("A\B"), "A" exists
// although it has no entry of its own and FindKey("A") gives null.
bool KeyStore::Tree::KeyExists(const char* key) const
{
    if (!key || !*key)
        return false;
    for (const Key& k : m_keys)
        if (SameName(k.name, key) || IsSubkeyOf(k.name, key))
            return true;
    return false;
}

bool KeyStore::Tree::CreateKey(const char* key)
{
    if (!StorableName(key, false))
        return false;
    // An existing key keeps its values and the spelling it was first created with.
    if (!FindKey(key))
        m_keys.push_back(Key{key, {}});
    return true;
}

bool KeyStore::Tree::DeleteKey(const char* key)
{
    if (!key || !*key)
        return false;
    size_t before = m_keys.size();
    // Takes the whole subtree, so a parent that exists only through its subkeys can be deleted
    // too.
    std::erase_if(m_keys, [key](const Key& k) { return SameName(k.name, key) || IsSubkeyOf(k.name, key); });
    return m_keys.size() != before;
}

const KeyStore::Value* KeyStore::Tree::FindValue(const char* key, const char* name) const
{
    const Key* k = key && name ? FindKey(key) : nullptr;
    if (!k)
        return nullptr;
    for (const Value& v : k->values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

// Finds or adds the value, creating its key when needed. The pointer goes into the key's vector
// and holds only until values or keys are added or removed.
KeyStore::Value* KeyStore::Tree::SetValue(const char* key, const char* name)
{
    // The value name is checked first, so a bad one does not leave a new empty key behind. An
    // empty value name is allowed, an empty key name is not.
    if (!StorableName(name, true) || !CreateKey(key))
        return nullptr;
    Key* k = FindKey(key);
    for (Value& v : k->values)
        if (SameName(v.name, name))
            return &v;
    k->values.push_back(Value{name, ValueType::String, {}, 0});
    return &k->values.back();
}

bool KeyStore::Tree::SetString(const char* key, const char* name, const char* text)
{
    Value* v = text ? SetValue(key, name) : nullptr;
    if (!v)
        return false;
    v->type = ValueType::String;
    v->text = text;
    v->number = 0;
    return true;
}

bool KeyStore::Tree::SetDword(const char* key, const char* name, uint32_t number)
{
    Value* v = SetValue(key, name);
    if (!v)
        return false;
    // Type, text and number are all set, so a value that changes its type keeps nothing of the old
    // one.
    v->type = ValueType::Dword;
    v->text.clear();
    v->number = number;
    return true;
}

bool KeyStore::Tree::DeleteValue(const char* key, const char* name)
{
    Key* k = key && name ? FindKey(key) : nullptr;
    if (!k)
        return false;
    return std::erase_if(k->values, [name](const Value& v) { return SameName(v.name, name); }) > 0;
}

std::string KeyStore::Tree::Serialize() const
{
    std::string out = kHeader;
    for (const Key& k : m_keys) {
        out += '\n';
        out += '[';
        out += k.name;
        out += "]\n";
        for (const Value& v : k.values) {
            AppendQuoted(out, v.name);
            out += '=';
            if (v.type == ValueType::String) {
                AppendQuoted(out, v.text);
            } else {
                char number[16];
                // Six prefix characters, eight digits and the terminator take 15 of the 16 bytes.
                // The padding to eight digits is what ReadDword insists on.
                snprintf(number, sizeof number, "%s%08x", kDwordPrefix, v.number);
                out += number;
            }
            out += '\n';
        }
    }
    return out;
}

// Rebuilds the tree from the text, all or nothing: one malformed line empties it and fails.
// Comment lines are skipped and not kept, so the next Update writes the file without them.
bool KeyStore::Tree::Parse(const char* text, size_t length)
{
    m_keys.clear();
    const char* end = text + length;
    Key* current = nullptr;
    for (const char* line = text; line < end;) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd)
            lineEnd = end;
        const char* next = lineEnd < end ? lineEnd + 1 : end;
        // Accepts lines that end in "\r\n". A carriage return inside a value is unaffected, since
        // it is stored as an escape.
        if (lineEnd > line && lineEnd[-1] == '\r')
            --lineEnd;
        bool ok = true;
        if (line == lineEnd || *line == ';') {
            // blank line or comment
        } else if (*line == '[') {
            std::string name(line + 1, lineEnd);
            // The shortest header is "[a]", three characters. Only the last bracket closes it, so
            // a name may itself contain ']'.
            ok = lineEnd - line >= 3 && lineEnd[-1] == ']';
            if (ok) {
                name.pop_back();
                ok = CreateKey(name.c_str());
                // Looked up again for each header, because adding a key can move the others in
                // memory. A repeated header continues the key it names.
                current = ok ? FindKey(name.c_str()) : nullptr;
            }
        } else {
            Value value;
            const char* p = line;
            // A value before the first header is refused, as there is no key to hold it.
            ok = current && ReadQuoted(&p, lineEnd, &value.name) && p < lineEnd && *p++ == '=';
            if (ok && p < lineEnd && *p == '"') {
                ok = ReadQuoted(&p, lineEnd, &value.text) && p == lineEnd;
            } else if (ok) {
                value.type = ValueType::Dword;
                ok = ReadDword(p, lineEnd, &value.number);
            }
            // Appended without a search for the same name; with duplicates in the file, lookups
            // see the first and DeleteValue removes them all.
            if (ok)
                current->values.push_back(std::move(value));
        }
        if (!ok) {
            m_keys.clear();
            return false;
        }
        line = next;
    }
    return true;
}

std::string KeyStore::Location()
{
    // A variable set to an empty text counts as unset.
    const char* path = getenv(kPathVariable);
    return path && *path ? std::string(path) : std::string(kDefaultPath);
}

KeyStore::KeyStore() : m_path(Location()) {}

KeyStore::KeyStore(std::string path) : m_path(std::move(path)) {}

// Returns false so that callers can fail in one statement. Success does not reset m_error, so it
// means something only after a false.
bool KeyStore::Fail(int error)
{
    m_error = error;
    return false;
}

bool KeyStore::Read(Tree* tree)
{
    char* data = nullptr;
    size_t length = 0;
    if (!ReadWholeFile(m_path.c_str(), true, &data, &length)) {
        tree->Parse("", 0);
        // A store that was never written reads as an empty one, which lets the first Update create
        // the file.
        if (errno == ENOENT)
            return true;
        return Fail(errno);
    }
    std::unique_ptr<char[]> owner(data);
    // Since a malformed file is an error here, Update stops before it could replace the file with
    // an empty tree.
    if (!tree->Parse(data, length))
        return Fail(EBADMSG);
    return true;
}

bool KeyStore::KeyExists(const char* key)
{
    Tree tree;
    if (!Read(&tree))
        return false;
    // Both outcomes are false; ENOENT tells an absent key from a store that could not be read.
    return tree.KeyExists(key) || Fail(ENOENT);
}

bool KeyStore::GetString(const char* key, const char* name, std::string* text)
{
    Tree tree;
    if (!Read(&tree))
        return false;
    const Value* value = tree.FindValue(key, name);
    // A value of the other type is reported as absent, and *text is left as it was.
    if (!value || value->type != ValueType::String)
        return Fail(ENOENT);
    *text = value->text;
    return true;
}

bool KeyStore::GetDword(const char* key, const char* name, uint32_t* number)
{
    Tree tree;
    if (!Read(&tree))
        return false;
    const Value* value = tree.FindValue(key, name);
    if (!value || value->type != ValueType::Dword)
        return Fail(ENOENT);
    *number = value->number;
    return true;
}

bool KeyStore::Update(const std::function<bool(Tree& tree, int* error)>& change)
{
    // Taken before the read and held until return: a writer that read earlier could overwrite a
    // change made by another in the meantime.
    WriterLock lock(m_path);
    if (!lock.Held())
        return Fail(lock.Error());
    Tree tree;
    if (!Read(&tree))
        return false;
    int error = 0;
    // The change stores its error before it tries, and it counts only when the change returns
    // false; the file is then left untouched.
    if (!change(tree, &error))
        return Fail(error);
    std::string text = tree.Serialize();
    int result = ReplaceFileWithText(m_path.c_str(), text.data(), text.size(), kOwnerReadWrite);
    return result == 0 || Fail(result);
}

bool KeyStore::CreateKey(const char* key)
{
    return Update([key](Tree& tree, int* error) {
        *error = EINVAL;
        return tree.CreateKey(key);
    });
}

bool KeyStore::DeleteKey(const char* key)
{
    return Update([key](Tree& tree, int* error) {
        *error = ENOENT;
        return tree.DeleteKey(key);
    });
}

bool KeyStore::SetString(const char* key, const char* name, const char* text)
{
    // Capturing the bare pointers is enough, because Update runs the change before it returns.
    return Update([=](Tree& tree, int* error) {
        *error = EINVAL;
        return tree.SetString(key, name, text);
    });
}

bool KeyStore::SetDword(const char* key, const char* name, uint32_t number)
{
    return Update([=](Tree& tree, int* error) {
        *error = EINVAL;
        return tree.SetDword(key, name, number);
    });
}

bool KeyStore::DeleteValue(const char* key, const char* name)
{
    return Update([=](Tree& tree, int* error) {
        *error = ENOENT;
        return tree.DeleteValue(key, name);
    });
}
