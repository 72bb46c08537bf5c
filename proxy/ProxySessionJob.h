#pragma once
#include <cstdint>

#include "runtime/PoolJob.h"

class CProxyService;
class CProxySession;

// One queued step of a proxy session, run by a worker of the application's
// process pool. It carries the session's number beside its address, so a
// step whose session has ended (and whose address may hold a newer session)
// is dropped instead of run.
class CProxySessionJob : public CPoolJobDescriptor {
public:
    CProxySessionJob(IPoolAdapter* adapter, const char* name, CProxySession* session, CProxyService* proxyService,
                     int type, int state, uint32_t number)
        : CPoolJobDescriptor(adapter, name),
          m_session(session),
          m_proxyService(proxyService),
          m_type(type),
          m_state(state),
          m_number(number)
    {
    }

    CProxySession* GetSession() const { return m_session; }
    void ClearSession() { m_session = nullptr; }
    CProxyService* GetProxyService() const { return m_proxyService; }
    int GetType() const { return m_type; }
    int GetState() const { return m_state; }
    uint32_t GetNumber() const { return m_number; }

private:
    CProxySession* m_session;
    CProxyService* m_proxyService;
    int m_type;
    int m_state;
    uint32_t m_number;
};
