#pragma once
#include <cstdint>

class ITaskAdapter;

// The base of every scheduled task: the adapter whose callback runs it (not owned).
class ITask {
public:
    explicit ITask(ITaskAdapter* adapter) : m_adapter(adapter) {}
    virtual ~ITask() { m_adapter = nullptr; }
    ITask(const ITask&) = delete;
    ITask& operator=(const ITask&) = delete;

    ITaskAdapter* GetAdapter() const { return m_adapter; }

private:
    ITaskAdapter* m_adapter;
};

// A periodic or timed action of the task scheduler. Created by its owner and
// owned by the scheduler once scheduled.
class CTask : public ITask {
public:
    static constexpr int kNameSize = 100;

    // Without a name (or with an empty one) the task is named "Task 0x" and its address.
    explicit CTask(ITaskAdapter* adapter, const char* name = nullptr);

    const char* GetName() const { return m_name; }
    // A name beginning with an apostrophe sends the task's routine log lines to VERBOSE2.
    bool HasQuietName() const { return m_name[0] == '\''; }
    int64_t GetDueTime() const { return m_dueTime; }
    int64_t GetAbsoluteStart() const { return m_absoluteStart; }
    int64_t GetInterval() const { return m_interval; }
    int GetRunCount() const { return m_runCount; }

private:
    friend class CTaskScheduler;
    friend class CTaskTree;

    char m_name[kNameSize];
    int64_t m_dueTime = 0;
    int64_t m_insertionTime = 0;
    int64_t m_absoluteStart = 0;
    int64_t m_interval = 0;
    int64_t m_firstDelay = 0;
    int32_t m_runCount = 0;
    uint32_t m_sequence = 0;
    CTask* m_left = nullptr;
    CTask* m_right = nullptr;
    // Links the tasks taken out of the tree while all of them are re-inserted.
    CTask* m_next = nullptr;
};
