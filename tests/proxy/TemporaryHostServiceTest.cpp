// A client of an unrestricted proxy service that names a host makes a
// temporary host service for it. Looking the name up may take long: it
// happens before the proxy service's and the application's host-list locks
// are taken, and a late look-up at connect time happens without the host
// service's lock, so nobody else waits for it. Clients that race for the
// same new name end with one host service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LookUpGate.h"
#include "ProxyEngineFixture.h"
#include "config/ConfigKeys.h"
#include "proxy/HostService.h"
#include "proxy/HostServiceRef.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

using lookup_test::EndsWhileLookUpsAreHeld;
using lookup_test::GatedThread;

namespace {

// Answers the names the test gives it, after passing its gate.
class TestResolver : public INameResolver {
public:
    bool LookUp(const char* name, in_addr* address) override
    {
        gate.Pass();
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_names.find(name);
        return found != m_names.end() && inet_pton(AF_INET, found->second.c_str(), address) == 1;
    }
    void SetName(const std::string& name, const std::string& dotted)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_names[name] = dotted;
    }

    lookup_test::LookUpGate gate;

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_names;
};

// The engine fixture's application with its proxy service "main" made
// unrestricted, every name look-up going to the test's resolver.
class TemporaryHostServiceTest : public proxytest::ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
    std::string ProxyServers() const override { return "*"; }

    void SetUp() override
    {
        SetNameResolverForTesting(&m_resolver);
        ProxyEngineTest::SetUp();
        if (m_service) {
            EXPECT_TRUE(m_service->IsUnrestricted());
        }
    }

    void TearDown() override
    {
        m_resolver.gate.ReleaseAll();
        ProxyEngineTest::TearDown();
        SetNameResolverForTesting(nullptr);
    }

    // How often the text stands in the log once every line logged so far
    // is written (the logger keeps the order in which lines were logged).
    int LogCount(const std::string& text)
    {
        const std::string marker = "Test mark " + std::to_string(++m_marks);
        m_application->Log(LOG_CRITICAL, "%s", marker.c_str());
        EXPECT_TRUE(WaitForLog(marker));
        const std::string log = Log();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // The entries of the proxy service's list for the host service.
    int ListEntries(const CHostService* hostService) const
    {
        int count = 0;
        const CHostServiceRefList& list = m_service->GetHostServices();
        for (CHostServiceRef* entry = list.First(); entry; entry = CHostServiceRefList::Next(entry))
            count += entry->GetHostService() == hostService ? 1 : 0;
        return count;
    }

    TestResolver m_resolver;
    int m_marks = 0;
};

TEST_F(TemporaryHostServiceTest, ALookUpForAClientsNameHoldsNeitherListLock)
{
    lookup_test::LookUpGate& gate = m_resolver.gate;
    m_resolver.SetName("slow.test", "10.0.0.23");
    m_resolver.SetName("fast.test", "10.0.0.24");

    gate.HoldArrivals(true);
    CHostService* slow = nullptr;
    GatedThread client(gate, [&] { slow = m_service->SelectHostService("slow.test:23"); });
    ASSERT_TRUE(gate.WaitForHeld(1));
    gate.HoldArrivals(false);

    EXPECT_TRUE(EndsWhileLookUpsAreHeld(gate, [&] {
        m_application->LockHostServices();
        m_application->UnlockHostServices();
    })) << "the application's host-list lock is free during the look-up";
    EXPECT_TRUE(EndsWhileLookUpsAreHeld(gate, [&] {
        m_service->LockHostServices();
        m_service->UnlockHostServices();
    })) << "the proxy service's host-list lock is free during the look-up";
    CHostService* echo = nullptr;
    CHostService* fast = nullptr;
    EXPECT_TRUE(EndsWhileLookUpsAreHeld(gate, [&] {
        echo = m_service->SelectHostService(HostText().c_str());
        fast = m_service->SelectHostService("fast.test:24");
    })) << "other clients select and make host services meanwhile";
    EXPECT_EQ(echo, m_application->FindHostService("echo"));
    ASSERT_NE(fast, nullptr);
    EXPECT_STREQ(fast->GetLabel(), "#fast.test:24");
    EXPECT_STREQ(fast->GetResolvedAddress(), "10.0.0.24");

    client.Join();
    ASSERT_NE(slow, nullptr);
    EXPECT_STREQ(slow->GetLabel(), "#slow.test:23");
    EXPECT_STREQ(slow->GetResolvedAddress(), "10.0.0.23");
    EXPECT_EQ(m_service->SelectHostService("slow.test:23"), slow);
    EXPECT_EQ(m_service->SelectHostService("10.0.0.23:23"), slow) << "a listed host answers to its resolved address";
    EXPECT_EQ(ListEntries(slow), 1);
    EXPECT_EQ(LogCount("#slow.test:23: Address 'slow.test' resolved to 10.0.0.23"), 1);
    EXPECT_EQ(LogCount("Created temporary host service '#slow.test:23' for proxy service 'main'. Using 900 seconds "
                       "timeout"),
              1);
    EXPECT_EQ(LogCount("Added temporary host service '#slow.test:23' to proxy service 'main'"), 1);
    EXPECT_EQ(LogCount("Added temporary host service 'echo' to proxy service 'main'"), 1);
    EXPECT_EQ(LogCount("Created temporary host service 'echo'"), 0) << "a configured host service is taken as it is";
}

TEST_F(TemporaryHostServiceTest, ClientsNamingTheSameNewNameAtOnceShareOneTemporaryHostService)
{
    lookup_test::LookUpGate& gate = m_resolver.gate;
    m_resolver.SetName("race.test", "10.0.0.30");
    CPropertyStore& store = *m_application->GetProperties();
    const int hostsBefore = store.GetInt(config_keys::kHostCount, 0);

    constexpr int kClients = 3;
    CHostService* chosen[kClients] = {};
    gate.HoldArrivals(true);
    std::vector<std::unique_ptr<GatedThread>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<GatedThread>(
            gate, [this, &chosen, i] { chosen[i] = m_service->SelectHostService("race.test:23"); }));
    EXPECT_TRUE(gate.WaitForHeld(kClients)) << "every client looks the name up at the same time";
    gate.ReleaseAll();
    for (auto& client : clients)
        client->Join();

    ASSERT_NE(chosen[0], nullptr);
    for (CHostService* hostService : chosen)
        EXPECT_EQ(hostService, chosen[0]);
    EXPECT_STREQ(chosen[0]->GetLabel(), "#race.test:23");
    EXPECT_STREQ(chosen[0]->GetResolvedAddress(), "10.0.0.30");
    EXPECT_EQ(store.GetInt(config_keys::kHostCount, 0), hostsBefore + 1) << "one host service in the store";
    EXPECT_EQ(m_application->FindHostServiceByAddress("race.test", 23), chosen[0]);
    EXPECT_EQ(ListEntries(chosen[0]), 1);
    EXPECT_EQ(LogCount("#race.test:23: Address 'race.test' resolved to 10.0.0.30"), 1);
    EXPECT_EQ(LogCount("Created temporary host service '#race.test:23'"), 1);
    EXPECT_EQ(LogCount("Added temporary host service '#race.test:23' to proxy service 'main'"), 1);
}

// A name that does not resolve still makes its host service; the session
// that connects to it later looks the name up again, without the host
// service's lock.
TEST_F(TemporaryHostServiceTest, ANameThatFailedIsLookedUpAgainAtConnectWithoutTheHostServicesLock)
{
    lookup_test::LookUpGate& gate = m_resolver.gate;
    CHostService* late = m_service->SelectHostService("late.test:23");
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(late->HasResolvedAddress());
    EXPECT_EQ(LogCount("#late.test:23: Host service IP address not resolved: late.test"), 1);

    m_resolver.SetName("late.test", "10.0.0.40");
    gate.HoldArrivals(true);
    char address[CHostService::kTextSize] = "";
    int resolved = 0;
    GatedThread session(gate, [&] { resolved = late->ResolveForConnect("10.1.1.1-7", address, sizeof address); });
    ASSERT_TRUE(gate.WaitForHeld(1));
    gate.HoldArrivals(false);
    EXPECT_TRUE(EndsWhileLookUpsAreHeld(gate, [&] {
        late->Lock();
        late->Unlock();
    })) << "the host service's lock is free during the look-up";
    session.Join();
    EXPECT_EQ(resolved, 1);
    EXPECT_STREQ(address, "10.0.0.40");
    EXPECT_STREQ(late->GetResolvedAddress(), "10.0.0.40");
    EXPECT_FALSE(late->IsResolveFailed());
    EXPECT_EQ(LogCount("Cannot resolve host name late.test"), 0);
}

}  // namespace
