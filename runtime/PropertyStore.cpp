/*
 * Keeps properties, byte values under text keys, in a splay tree held by the store, and converts
 * them to and from "key=value" text. A lookup splays the wanted key to the root and then tests the
 * root, so reading also reshapes the tree and needs the same lock as writing. Inserting and
 * removing rely on that splay as well: it leaves a neighbour of a missing key at the root, where
 * the tree can be split or joined. Loading cuts a file into lines, unescapes each key and value
 * and stores them through SetBytes. Saving measures and serializes the tree under the lock, then
 * writes the file after releasing it.
 */
#include "runtime/PropertyStore.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

// A tree node with its key in the same allocation and its value in a second one. Create it with
// NewNode and free it with DeleteNode: a plain delete would not match the raw block. The one
// exception is the stack header in SplayBy, which has no key behind it, so Key() must not be
// called on it.
struct PropertyNode {
    // The value bytes followed by one NUL, so that text values read in place.
    std::unique_ptr<char[]> value;
    // Bytes in value without the added NUL. A value may hold NULs of its own, so strlen can give
    // less than this.
    int32_t length = 0;
    PropertyNode* left = nullptr;
    PropertyNode* right = nullptr;

    // The key and its NUL follow the node in the same block (NewNode), so a
    // walk down the tree touches one block per node, not two.
    char* Key() { return reinterpret_cast<char*>(this + 1); }
    const char* Key() const { return reinterpret_cast<const char*>(this + 1); }
};

namespace {

constexpr char kSaveFailedMessage[] = "Unable to save property file '%s' due to i/o error: %d";
constexpr char kLineBreakMessage[] = "Unable to save property file '%s': property '%.*s' holds a line break";
constexpr char kPathTooLongMessage[] = "Unable to use property file path of %zu characters (at most %d)";
constexpr char kNoKeyMessage[] = "Skipping bad property (No key) in file %s: Value '%s'";
constexpr char kDuplicateMessage[] = "Add failed: Duplicate property";

// Returns null when memory runs out. A count of 0 still gives a one-byte block holding the NUL, so
// an empty value differs from a failure; data is not read then.
std::unique_ptr<char[]> CopyBytes(const void* data, size_t count)
{
    std::unique_ptr<char[]> copy(new (std::nothrow) char[count + 1]);
    if (copy) {
        if (count > 0)
            memcpy(copy.get(), data, count);
        copy[count] = '\0';
    }
    return copy;
}

// The node was built by placement new, so its destructor is called by hand, which frees the value,
// before the raw block goes. Children are not touched; the caller must have relinked them.
void DeleteNode(PropertyNode* node)
{
    node->~PropertyNode();
    ::operator delete(node);
}

// Returns an unlinked node, or null with nothing leaked when either allocation fails. The count
// must fit in int32_t, which the callers check.
PropertyNode* NewNode(const char* key, const void* data, size_t count)
{
    size_t keyLength = strlen(key);
    void* block = ::operator new(sizeof(PropertyNode) + keyLength + 1, std::nothrow);
    if (!block)
        return nullptr;
    auto* node = new (block) PropertyNode;
    memcpy(node->Key(), key, keyLength + 1);
    node->value = CopyBytes(data, count);
    if (!node->value) {
        DeleteNode(node);
        return nullptr;
    }
    node->length = static_cast<int32_t>(count);
    return node;
}

// Top-down splay: walks from the root in the direction that `steer` gives for
// each node (< 0 left, > 0 right, 0 here), rotating on zig-zig steps and
// hanging passed nodes on two collecting halves, then re-assembles the tree
// around the last node reached, which becomes the root.
template <class Steer>
PropertyNode* SplayBy(PropertyNode* root, Steer steer)
{
    if (!root)
        return nullptr;
    // Collects both halves: header.right becomes the top of the smaller keys and header.left the
    // top of the larger ones, because each tail starts at the header and grows on its inner side.
    PropertyNode header;
    PropertyNode* leftTail = &header;   // last node of the half smaller than the target
    PropertyNode* rightTail = &header;  // last node of the half larger than the target
    PropertyNode* t = root;
    for (;;) {
        int direction = steer(t);
        if (direction < 0) {
            if (!t->left)
                break;
            // Two steps in the same direction: rotating first shortens long chains. For a left
            // chain 3-2-1 and a search for the smallest, 2 is rotated above 3, 2 is hung on the
            // larger half, and 1 becomes the root with 2 and then 3 to its right.
            if (steer(t->left) < 0) {
                PropertyNode* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                // The rotated node has nothing further on this side, so it is the last node
                // reached and must stay as t rather than be hung on a half.
                if (!t->left)
                    break;
            }
            // t and its right subtree are larger than the target, so they go below everything
            // already collected on the larger half.
            rightTail->left = t;
            rightTail = t;
            t = t->left;
        } else if (direction > 0) {
            if (!t->right)
                break;
            if (steer(t->right) > 0) {
                PropertyNode* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (!t->right)
                    break;
            }
            leftTail->right = t;
            leftTail = t;
            t = t->right;
        } else {
            break;
        }
    }
    // The tails still point at nodes on the search path. Overwriting those links with t's own
    // subtrees both keeps the subtrees and prevents a cycle. This must come before t takes the
    // halves; if nothing was hung, the tails are the header itself and t gets its own children
    // back.
    leftTail->right = t->left;
    rightTail->left = t->right;
    t->left = header.right;
    t->right = header.left;
    return t;
}

// When the key is missing, the root ends up as its nearest smaller or nearest larger key.
// InsertAtRoot and VisitPrefixed depend on that.
PropertyNode* Splay(PropertyNode* root, const char* key)
{
    return SplayBy(root, [key](const PropertyNode* node) { return ComparePropertyKeys(key, node->Key()); });
}

// Steering left at every node ends at the smallest key, which then has no left child.
PropertyNode* SplaySmallest(PropertyNode* root)
{
    return SplayBy(root, [](const PropertyNode*) { return -1; });
}

// The node after the root in key order, or null: the smallest of its right subtree.
PropertyNode* NextAfterRoot(const PropertyNode* root)
{
    PropertyNode* next = root->right;
    while (next && next->left)
        next = next->left;
    return next;
}

// Gives an answer for the whole tree only right after a splay by the same key. An empty tree gives
// false.
bool RootHasKey(const PropertyNode* root, const char* key)
{
    return root && ComparePropertyKeys(key, root->Key()) == 0;
}

// `root` is the tree splayed by the node's key, which it does not hold.
PropertyNode* InsertAtRoot(PropertyNode* root, PropertyNode* node)
{
    if (root) {
        // The root is a neighbour of the new key, so no key lies between them: the root keeps one
        // subtree and the node takes the other. The link to the moved subtree has to be cleared,
        // or it would have two parents and be freed twice.
        if (ComparePropertyKeys(root->Key(), node->Key()) < 0) {
            node->left = root;
            node->right = root->right;
            root->right = nullptr;
        } else {
            node->right = root;
            node->left = root->left;
            root->left = nullptr;
        }
    }
    return node;
}

// Calls visit for each node in ascending key order until it returns false.
// visit must leave this tree alone.
template <class Visit>
void WalkAscending(PropertyNode*& root, Visit visit)
{
    if (!root)
        return;
    root = SplaySmallest(root);
    for (;;) {
        if (!visit(*root))
            return;
        PropertyNode* next = NextAfterRoot(root);
        if (!next)
            return;
        // Nodes never move in memory, only their links change, so the key passed here stays valid
        // while the tree is reshaped around it. The root is stored back at each step, so stopping
        // early leaves a whole tree.
        root = Splay(root, next->Key());
    }
}

void DeleteTree(PropertyNode*& root)
{
    // The smallest node has no left child, so its right subtree is all that remains. Working in a
    // loop avoids recursion, whose depth could reach the number of nodes in a chain.
    while (root) {
        root = SplaySmallest(root);
        PropertyNode* smallest = root;
        root = smallest->right;
        DeleteNode(smallest);
    }
}

// The writer and the readers share this set and must agree on it. A backslash before any other
// character is plain text, so "\t" in a file stays two characters.
bool IsEscaped(char c)
{
    return c == ' ' || c == '!' || c == '#' || c == ':' || c == '=' || c == '\\';
}

// Writes no NUL and returns the position after the last byte. The caller provides twice the text's
// length: "a=b" becomes "a\=b", 4 bytes of the 6 reserved.
char* AppendEscaped(char* out, const char* text)
{
    for (; *text; ++text) {
        if (IsEscaped(*text))
            *out++ = '\\';
        *out++ = *text;
    }
    return out;
}

// Room one entry may take in properties text: every byte escaped, '=', LF and one spare.
size_t EntryRoom(const PropertyNode& node)
{
    // Measured with strlen, as the writing is, so a value counts only up to its first NUL. Key "a"
    // with value "b" reserves 7 bytes although "a=b" and its line feed take 4.
    return 2 * (strlen(node.Key()) + strlen(node.value.get())) + 3;
}

// Returns the bytes written including the final NUL, or -1 when the buffer is missing or too
// small. An empty tree gives 1 and an empty string.
int SerializeTree(PropertyNode*& root, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return -1;
    size_t capacity = static_cast<size_t>(size);
    size_t used = 0;
    bool fits = true;
    WalkAscending(root, [&](const PropertyNode& node) {
        // Tests the worst case before writing, so the escaping needs no checks of its own. A
        // buffer that would just hold the real text can therefore be refused.
        if (capacity - used < EntryRoom(node)) {
            fits = false;
            return false;
        }
        char* out = AppendEscaped(buffer + used, node.Key());
        *out++ = '=';
        out = AppendEscaped(out, node.value.get());
        *out++ = '\n';
        used = static_cast<size_t>(out - buffer);
        return true;
    });
    if (!fits || used >= capacity)
        return -1;
    buffer[used] = '\0';
    return static_cast<int>(used + 1);
}

// Index of the first '=' that no backslash escapes, or -1.
int FindSeparator(const char* line, int length)
{
    for (int i = 0; i < length; ++i) {
        // Steps over an escaped pair as a unit. In "a\=b=c" the '=' at index 2 is skipped and
        // index 4 is returned; in "\\=" the two backslashes are the pair and the '=' separates.
        if (line[i] == '\\' && i + 1 < length && IsEscaped(line[i + 1]))
            ++i;
        else if (line[i] == '=')
            return i;
    }
    return -1;
}

// True when the character at `index` follows an odd run of backslashes, which
// makes it an escaped character.
bool FollowsEscape(const char* text, size_t index)
{
    // Backslashes pair up from the left, so only an odd run leaves one over to escape this
    // character: after "x\" a blank is kept, after "x\\" it is not.
    size_t run = 0;
    while (run < index && text[index - run - 1] == '\\')
        ++run;
    return run % 2 == 1;
}

// Copies a key or value field cut to the output's capacity, removes leading
// blanks and the trailing blanks and line feeds that no backslash escapes, and
// unescapes the rest in place.
void TakeField(char* output, size_t capacity, const char* text, int length)
{
    // The cut is made on the raw text, before unescaping, so backslashes count towards the
    // capacity.
    size_t count = std::min(static_cast<size_t>(length), capacity - 1);
    size_t start = 0;
    while (start < count && text[start] == ' ')
        ++start;
    size_t end = count;
    // Trimming has to precede unescaping, which would make escaped and plain blanks look alike.
    // For " a\" followed by two blanks, the last blank goes, the escaped one stays, and the result
    // is "a" and one blank.
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n') && !FollowsEscape(text + start, end - 1 - start))
        --end;
    size_t out = 0;
    for (size_t i = start; i < end; ++i) {
        // A backslash at the very end of the field has nothing to escape and is copied as it is.
        if (text[i] == '\\' && i + 1 < end && IsEscaped(text[i + 1]))
            ++i;
        output[out++] = text[i];
    }
    output[out] = '\0';
}

}  // namespace

// Reads optional white space, one sign and the digits, and ignores what follows. Text without
// digits gives 0.
int PropertyValueAsInt(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' || *text == '\r')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // The limit is 2147483648, the magnitude of INT_MIN. Clamping at every digit keeps the product
    // small, so "99999999999" gives INT_MAX and its negative gives INT_MIN.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = std::min(magnitude * 10 + (*text - '0'), kLimit);
    if (negative)
        return static_cast<int>(-magnitude);
    return static_cast<int>(std::min(magnitude, static_cast<long long>(INT_MAX)));
}

// Reduces strcmp's result to -1, 0 or 1. This byte order also keeps keys with a common prefix next
// to each other, which VisitPrefixed needs.
int ComparePropertyKeys(const char* left, const char* right)
{
    int result = strcmp(left, right);
    return (result > 0) - (result < 0);
}

CPropertyStore::CPropertyStore() = default;

CPropertyStore::CPropertyStore(IApplicationLog* application) : m_application(application) {}

CPropertyStore::~CPropertyStore()
{
    // Clear takes the lock, so the lock is reset only afterwards.
    Clear();
    m_lock.Reset();
}

void CPropertyStore::Report(const char* format, ...)
{
    if (!m_application)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_application->LogV(LOG_ERROR, format, arguments);
    va_end(arguments);
}

// The default stands in only for a null or missing key; a stored value without digits gives 0.
int CPropertyStore::GetInt(const char* key, int defaultValue)
{
    if (!key)
        return defaultValue;
    CSpinGuard guard(m_lock);
    m_root = Splay(m_root, key);
    if (!RootHasKey(m_root, key))
        return defaultValue;
    return PropertyValueAsInt(m_root->value.get());
}

// Returns the number of bytes copied, or -1 for a missing key or bad arguments. A long value is
// cut without notice: "hello" into 4 bytes gives "hel" and 3.
int CPropertyStore::GetString(const char* key, char* buffer, unsigned size)
{
    if (size == 0 || !buffer)
        return -1;
    buffer[0] = '\0';
    if (!key)
        return -1;
    CSpinGuard guard(m_lock);
    m_root = Splay(m_root, key);
    if (!RootHasKey(m_root, key))
        return -1;
    unsigned count = std::min(static_cast<unsigned>(m_root->length), size - 1);
    memcpy(buffer, m_root->value.get(), count);
    buffer[count] = '\0';
    return static_cast<int>(count);
}

// Passes each key without its prefix: for "db." the key "db.host" arrives as "host". The visitor
// runs with the lock held and gets pointers into the tree, so it must neither change the store nor
// keep them. Returns the number of visits.
int CPropertyStore::VisitPrefixed(const char* prefix, PrefixVisitor visit, void* context)
{
    if (!prefix || !visit)
        return 0;
    size_t length = strlen(prefix);
    CSpinGuard guard(m_lock);
    if (!m_root)
        return 0;
    // The splay leaves the first key at or after the prefix at the root or
    // next after it; each key visited is splayed to the root in turn, as an
    // ascending walk does, so its successor is near.
    m_root = Splay(m_root, prefix);
    // If the root sorts before the prefix, the first candidate is its successor, which may be
    // null.
    PropertyNode* node = ComparePropertyKeys(m_root->Key(), prefix) < 0 ? NextAfterRoot(m_root) : m_root;
    int visited = 0;
    while (node && strncmp(node->Key(), prefix, length) == 0) {
        m_root = Splay(m_root, node->Key());
        visit(context, m_root->Key() + length, m_root->value.get(), m_root->length);
        ++visited;
        node = NextAfterRoot(m_root);
    }
    return visited;
}

// Returns 1 when stored or removed, 0 when the key already holds exactly these bytes, and -1 on
// bad arguments or lack of memory.
int CPropertyStore::SetBytes(const char* key, const void* data, int count)
{
    if (!key || count < 0)
        return -1;
    // Null data means removal. Remove takes the lock itself, so this comes before the guard.
    if (!data) {
        Remove(key, 1);
        return 1;
    }
    size_t length = static_cast<size_t>(count);
    CSpinGuard guard(m_lock);
    m_root = Splay(m_root, key);
    if (RootHasKey(m_root, key)) {
        if (m_root->length == count && memcmp(m_root->value.get(), data, length) == 0)
            return 0;
        // Copying first means that a failed allocation leaves the old value in place.
        std::unique_ptr<char[]> copy = CopyBytes(data, length);
        if (!copy)
            return -1;
        m_root->value = std::move(copy);
        m_root->length = count;
        return 1;
    }
    PropertyNode* node = NewNode(key, data, length);
    if (!node)
        return -1;
    m_root = InsertAtRoot(m_root, node);
    return 1;
}

// A null text removes the key. The length is capped at INT_MAX so that the cast cannot overflow.
int CPropertyStore::SetString(const char* key, const char* text)
{
    return SetBytes(key, text, text ? static_cast<int>(strnlen(text, INT_MAX)) : 0);
}

int CPropertyStore::SetInt(const char* key, int value)
{
    // The parser stores several numbers per statement: written without the formatter.
    char text[16];
    // The longest int, "-2147483648", takes 11 characters, so the conversion cannot run out of
    // room. No NUL is written; the length comes from the end pointer.
    auto written = std::to_chars(text, text + sizeof text, value);
    return SetBytes(key, text, static_cast<int>(written.ptr - text));
}

// Returns 1 for a key that was missing, the joined length for an existing one, and -1 on failure,
// which leaves the old value unchanged.
int CPropertyStore::AppendString(const char* key, const char* text)
{
    if (!key || !text)
        return -1;
    size_t added = strlen(text);
    CSpinGuard guard(m_lock);
    m_root = Splay(m_root, key);
    if (!RootHasKey(m_root, key)) {
        if (added > INT_MAX)
            return -1;
        PropertyNode* node = NewNode(key, text, added);
        if (!node)
            return -1;
        m_root = InsertAtRoot(m_root, node);
        return 1;
    }
    // Joining starts at the first NUL of the old value, so bytes behind it are dropped.
    size_t kept = strlen(m_root->value.get());
    if (kept + added > INT_MAX)
        return -1;
    std::unique_ptr<char[]> joined(new (std::nothrow) char[kept + added + 1]);
    if (!joined)
        return -1;
    memcpy(joined.get(), m_root->value.get(), kept);
    memcpy(joined.get() + kept, text, added + 1);
    m_root->value = std::move(joined);
    m_root->length = static_cast<int32_t>(kept + added);
    return m_root->length;
}

// The caller must have the tree to itself. Returns 1 when a node was removed and 0 when the key
// was missing.
int CPropertyStore::RemoveHeld(const char* key)
{
    m_root = Splay(m_root, key);
    if (!RootHasKey(m_root, key))
        return 0;
    PropertyNode* removed = m_root;
    if (removed->left) {
        // Every key on the left is smaller, so this splay lifts the largest,
        // which has no right child to lose.
        m_root = Splay(removed->left, key);
        m_root->right = removed->right;
    } else {
        m_root = removed->right;
    }
    DeleteNode(removed);
    return 1;
}

int CPropertyStore::Remove(const char* key, int lock)
{
    if (!key)
        return 1;
    // A zero lock skips the guard, for a caller that already holds it.
    if (!lock)
        return RemoveHeld(key);
    CSpinGuard guard(m_lock);
    return RemoveHeld(key);
}

void CPropertyStore::Clear()
{
    CSpinGuard guard(m_lock);
    DeleteTree(m_root);
}

void CPropertyStore::MergeFrom(CPropertyStore& other)
{
    // Merging into itself would let SetBytes reshape the tree being walked.
    if (&other == this)
        return;
    WalkAscending(other.m_root, [this](const PropertyNode& node) {
        // Values from the other store replace those under the same key here. Passing the length
        // keeps bytes behind a NUL.
        SetBytes(node.Key(), node.value.get(), node.length);
        return true;
    });
}

// Stores each byte as two letters, one per half, each shifted by 0 to 9 according to a running
// state. The letters lie between 'A' and 'Y' (15 + 9 = 24), so the text needs no escaping when
// saved.
int CPropertyStore::SetScrambled(const char* key, const unsigned char* data, unsigned count)
{
    if (!key || count > kMaxScrambledCount || (count > 0 && !data))
        return -1;
    std::unique_ptr<char[]> text(new (std::nothrow) char[2 * count + 1]);
    if (!text)
        return -1;
    uint16_t state = m_scrambleStart;
    for (unsigned i = 0; i < count; ++i) {
        unsigned b = data[i];
        // With state 25 and byte 0x4F, the high half gives 4 + 5 = 9, 'J', and the low half 15 + 2
        // = 17, 'R'. The next state is 25 + 1 + 79 = 105.
        text[2 * i] = static_cast<char>('A' + (b >> 4) + state % 10);
        text[2 * i + 1] = static_cast<char>('A' + (b & 0x0F) + (state >> 1) % 10);
        state = static_cast<uint16_t>(state + (state >> 4) + b);
    }
    text[2 * count] = '\0';
    return SetBytes(key, text.get(), static_cast<int>(2 * count));
}

// Returns the number of bytes restored, without adding a NUL, or -1 when the key is missing.
// Without a usable buffer an existing key gives 0, so the call can test for presence.
int CPropertyStore::GetScrambled(const char* key, unsigned char* buffer, int size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    if (!key)
        return -1;
    CSpinGuard guard(m_lock);
    m_root = Splay(m_root, key);
    if (!RootHasKey(m_root, key))
        return -1;
    if (!buffer || size <= 0)
        return 0;
    // Two letters make one byte; an odd last letter is ignored.
    int count = std::min(size, m_root->length / 2);
    const unsigned char* text = reinterpret_cast<const unsigned char*>(m_root->value.get());
    uint16_t state = m_scrambleStart;
    for (int i = 0; i < count; ++i) {
        // Undoes the shifts of SetScrambled: with state 25, "JR" gives 4 and 15, hence 0x4F. The
        // next state needs the restored byte, so decoding has to run from the start with the same
        // starting state.
        int high = text[2 * i] - 'A' - state % 10;
        int low = text[2 * i + 1] - 'A' - (state >> 1) % 10;
        // The mask keeps the result within a byte even for text that SetScrambled did not write.
        unsigned b = static_cast<unsigned>(high * 16 + low) & 0xFF;
        buffer[i] = static_cast<unsigned char>(b);
        state = static_cast<uint16_t>(state + (state >> 4) + b);
    }
    return count;
}

int CPropertyStore::Serialize(char* buffer, int size)
{
    CSpinGuard guard(m_lock);
    return SerializeTree(m_root, buffer, size);
}

void CPropertyStore::ParseLine(const char* line, int length)
{
    // Only a '#' in the first column marks a comment. ParseText passes no empty lines, so this
    // character exists.
    if (line[0] == '#')
        return;
    int separator = FindSeparator(line, length);
    if (separator < 0)
        return;
    char key[kMaxTextKeyLength + 1];
    char value[kMaxTextValueLength + 1];
    TakeField(key, sizeof key, line, separator);
    TakeField(value, sizeof value, line + separator + 1, length - separator - 1);
    if (key[0] == '\0') {
        Report(kNoKeyMessage, m_path, value);
        return;
    }
    // Zero means the same key and value were already there. A repeated key with another value
    // replaces the earlier one without a report.
    if (SetBytes(key, value, static_cast<int>(strlen(value))) == 0)
        Report(kDuplicateMessage);
}

int CPropertyStore::ParseText(const char* text, int length)
{
    if (!text)
        return length;
    int position = 0;
    while (position < length) {
        // CR, LF and CR LF all end a line, and empty lines vanish here. A backslash does not
        // continue a line.
        if (text[position] == '\r' || text[position] == '\n') {
            ++position;
            continue;
        }
        int end = position;
        while (end < length && text[end] != '\r' && text[end] != '\n')
            ++end;
        ParseLine(text + position, end - position);
        position = end;
    }
    return length;
}

// Adds to the properties already held rather than replacing them. The path is remembered even when
// reading fails, so SaveFile can still write there; a path that is too long clears it.
int CPropertyStore::LoadFile(const char* path)
{
    size_t length = path ? strlen(path) : 0;
    if (length > static_cast<size_t>(kMaxPathLength)) {
        m_path[0] = '\0';
        Report(kPathTooLongMessage, length, kMaxPathLength);
        return 0;
    }
    if (length > 0)
        memcpy(m_path, path, length);
    m_path[length] = '\0';
    if (length == 0)
        return 0;
    char* data = nullptr;
    size_t size = 0;
    if (!ReadWholeFile(m_path, true, &data, &size))
        return 0;
    // Takes over the buffer so that every return below frees it.
    std::unique_ptr<char[]> owner(data);
    if (size > INT_MAX)
        return 0;
    ParseText(data, static_cast<int>(size));
    return 1;
}

// Returns 1 when the file was written and 0 otherwise, including when no path is set.
int CPropertyStore::SaveFile()
{
    if (m_path[0] == '\0')
        return 0;
    std::unique_ptr<char[]> text;
    int textSize = -1;
    char badKey[kMaxTextKeyLength + 1] = {};
    bool lineBreak = false;
    {
        CSpinGuard guard(m_lock);
        // Starts at 1 for the final NUL.
        size_t needed = 1;
        WalkAscending(m_root, [&](const PropertyNode& node) {
            // Line breaks are not escaped, so one inside a key or value would be read back as the
            // end of the entry. The whole save is refused instead.
            if (strpbrk(node.Key(), "\r\n") || strpbrk(node.value.get(), "\r\n")) {
                // The key is copied because its node may be gone once the lock is released and the
                // report is made.
                snprintf(badKey, sizeof badKey, "%s", node.Key());
                lineBreak = true;
                return false;
            }
            needed += EntryRoom(node);
            return true;
        });
        if (!lineBreak && needed <= INT_MAX) {
            text.reset(new (std::nothrow) char[needed]);
            // Done under the same guard as the measuring, so the tree cannot outgrow the buffer in
            // between.
            if (text)
                textSize = SerializeTree(m_root, text.get(), static_cast<int>(needed));
        }
    }
    if (lineBreak) {
        Report(kLineBreakMessage, m_path, static_cast<int>(strcspn(badKey, "\r\n")), badKey);
        return 0;
    }
    // Covers a failed allocation and a text too large for an int; both are reported as ENOMEM.
    if (textSize < 1) {
        Report(kSaveFailedMessage, m_path, ENOMEM);
        return 0;
    }
    // The serialized size includes the NUL, which does not belong in the file.
    int error = ReplaceFileWithText(m_path, text.get(), static_cast<size_t>(textSize - 1));
    if (error != 0) {
        Report(kSaveFailedMessage, m_path, error);
        return 0;
    }
    return 1;
}
