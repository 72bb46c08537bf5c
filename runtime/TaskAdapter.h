#pragma once

class ITask;
class IPoolDescriptor;

// Scheduled tasks call back into their owners through this interface.
class ITaskAdapter {
public:
    using Argument = ITask;

    virtual ~ITaskAdapter() = default;
    // Runs the owner's callback for the task; non-zero keeps the task scheduled.
    virtual int Invoke(ITask* task) = 0;
};

// Pool jobs call back into their owners through this interface.
class IPoolAdapter {
public:
    using Argument = IPoolDescriptor;

    virtual ~IPoolAdapter() = default;
    virtual int Invoke(IPoolDescriptor* job) = 0;
};

// Binds an owner object and one of its member functions taking the concrete
// task or job type. Owners embed one adapter and share it among all their
// tasks or jobs; an adapter that is not bound yet calls nothing and gives 0.
template <class Interface, class Owner, class Arg>
class CBoundAdapter : public Interface {
public:
    using Callback = int (Owner::*)(Arg*);

    void Bind(Owner* owner, Callback callback)
    {
        m_owner = owner;
        m_callback = callback;
    }

    int Invoke(typename Interface::Argument* argument) override
    {
        if (!m_owner || !m_callback)
            return 0;
        return (m_owner->*m_callback)(static_cast<Arg*>(argument));
    }

private:
    Owner* m_owner = nullptr;
    Callback m_callback = nullptr;
};

template <class Owner, class Arg>
class CTaskAdapter : public CBoundAdapter<ITaskAdapter, Owner, Arg> {};

template <class Owner, class Arg>
class CPoolAdapter : public CBoundAdapter<IPoolAdapter, Owner, Arg> {};
