#pragma once

class IPoolAdapter;

// The base of every job handed to a thread pool: the adapter that runs it
// (not owned). Whoever queues a job creates it; the worker that ran it deletes it.
class IPoolDescriptor {
public:
    explicit IPoolDescriptor(IPoolAdapter* adapter) : m_adapter(adapter) {}
    virtual ~IPoolDescriptor() { m_adapter = nullptr; }
    IPoolDescriptor(const IPoolDescriptor&) = delete;
    IPoolDescriptor& operator=(const IPoolDescriptor&) = delete;

    IPoolAdapter* GetAdapter() const { return m_adapter; }

private:
    IPoolAdapter* m_adapter;
};

// A job with a name for the log: the given one, or "Job 0x" and its address
// when none (or an empty one) is given.
class CPoolJobDescriptor : public IPoolDescriptor {
public:
    static constexpr int kNameSize = 100;

    explicit CPoolJobDescriptor(IPoolAdapter* adapter, const char* name = nullptr);

    const char* GetName() const { return m_name; }

private:
    char m_name[kNameSize];
};
