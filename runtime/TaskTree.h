#pragma once
#include <cstdint>

class CTask;

// A top-down splay tree of tasks ordered by due time, then sequence number.
// Finding the earliest task splays it to the root, so dispatching from the
// front and inserting near it stay cheap. The tree links tasks but does not
// own them; callers guard it with their own lock.
class CTaskTree {
public:
    void Insert(CTask* task);
    // The earliest task, left in the tree, or null.
    CTask* Earliest();
    // Removes and returns the earliest task, or null.
    CTask* TakeEarliest();
    int Count() const { return m_count; }
    bool Empty() const { return m_root == nullptr; }

    // True when a sorts before b.
    static bool Before(const CTask* a, const CTask* b);

private:
    // Splays the node nearest to the key (or the leftmost node when key is null) to the root.
    static CTask* Splay(CTask* root, const CTask* key);

    CTask* m_root = nullptr;
    int m_count = 0;
};
