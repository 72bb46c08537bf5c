/*
 * Keeps tasks in a binary search tree whose links live in the tasks themselves, so inserting and
 * removing allocate nothing. With tasks present, each operation splays a node to the root and then
 * cuts or joins there. Even Earliest rewires links, so a plain look-up needs the caller's lock
 * too.
 */
#include "runtime/TaskTree.h"

#include "runtime/Task.h"

bool CTaskTree::Before(const CTask* a, const CTask* b)
{
    if (a->m_dueTime != b->m_dueTime)
        return a->m_dueTime < b->m_dueTime;
    // Breaks ties: due time 100 with sequence 7 sorts before due time 100 with sequence 8.
    return a->m_sequence < b->m_sequence;
}

// The root must not be null. Nodes passed on the way down are hung on two side trees, later ones
// on the right and earlier ones on the left.
CTask* CTaskTree::Splay(CTask* root, const CTask* key)
{
    // A null key sorts before every task, which splays the leftmost one.
    auto keyBefore = [key](const CTask* node) { return !key || Before(key, node); };
    auto keyAfter = [key](const CTask* node) { return key && Before(node, key); };

    CTask* leftTree = nullptr;
    CTask** leftHook = &leftTree;
    CTask* rightTree = nullptr;
    CTask** rightHook = &rightTree;
    CTask* t = root;
    for (;;) {
        if (keyBefore(t)) {
            if (!t->m_left)
                break;
            // Two steps the same way rotate first, which shortens long chains.
            if (keyBefore(t->m_left)) {
                CTask* child = t->m_left;
                t->m_left = child->m_right;
                child->m_right = t;
                t = child;
                if (!t->m_left)
                    break;
            }
            *rightHook = t;
            rightHook = &t->m_left;
            t = t->m_left;
        } else if (keyAfter(t)) {
            if (!t->m_right)
                break;
            if (keyAfter(t->m_right)) {
                CTask* child = t->m_right;
                t->m_right = child->m_left;
                child->m_left = t;
                t = child;
                if (!t->m_right)
                    break;
            }
            *leftHook = t;
            leftHook = &t->m_right;
            t = t->m_right;
        } else {
            break;
        }
    }
    *leftHook = t->m_left;
    *rightHook = t->m_right;
    t->m_left = leftTree;
    t->m_right = rightTree;
    return t;
}

void CTaskTree::Insert(CTask* task)
{
    ++m_count;
    if (!m_root) {
        task->m_left = task->m_right = nullptr;
        m_root = task;
        return;
    }
    CTask* root = Splay(m_root, task);
    // No task lies between the splayed root and the new one, so one subtree moves across whole.
    if (Before(task, root)) {
        task->m_left = root->m_left;
        task->m_right = root;
        root->m_left = nullptr;
    } else {
        task->m_right = root->m_right;
        task->m_left = root;
        root->m_right = nullptr;
    }
    m_root = task;
}

CTask* CTaskTree::Earliest()
{
    if (!m_root)
        return nullptr;
    m_root = Splay(m_root, nullptr);
    return m_root;
}

CTask* CTaskTree::TakeEarliest()
{
    CTask* earliest = Earliest();
    if (!earliest)
        return nullptr;
    // The leftmost node has no left child, so its right subtree is all that remains.
    m_root = earliest->m_right;
    earliest->m_left = earliest->m_right = nullptr;
    --m_count;
    return earliest;
}
