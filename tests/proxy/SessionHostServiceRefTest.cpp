// A session takes its proxy service's entry of its host service once, when
// the request names the host service, and every count of its life goes to
// that entry: the starts, the bytes of both sides, and the ends that its
// links count while the session is taken down.

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "ProxyEngineFixture.h"
#include "runtime/ConnectionStatistics.h"
#include "proxy/HostService.h"
#include "proxy/HostServiceRef.h"
#include "proxy/HostServiceRefList.h"

namespace {

using proxytest::ExpectEcho;
using proxytest::FindSessionOf;
using proxytest::WaitFor;

// At the fixture's log level a count that found no entry would be logged.
class SessionHostServiceRefTest : public proxytest::ProxyEngineTest {
protected:
    // The entry the client's session holds, checked against the proxy
    // service's list: the entry of the session's own host service.
    CHostServiceRef* EntryOfSession(proxytest::TestClient& client)
    {
        SessionUse use{FindSessionOf(Table(), client)};
        if (!use.session)
            return nullptr;
        CHostServiceRef* entry = use.session->GetHostServiceRef();
        EXPECT_NE(use.session->GetHostService(), nullptr);
        EXPECT_EQ(entry, m_service->GetHostServices().Find(use.session->GetHostService()));
        return entry;
    }
};

TEST_F(SessionHostServiceRefTest, EveryCountOfASessionGoesToTheEntryItTookAtTheRequest)
{
    auto client = OpenSession(";disconnecthost;2");
    ASSERT_TRUE(client);
    CHostServiceRef* entry = EntryOfSession(*client);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, m_service->GetHostServices().First()) << "the configured host service's entry";

    const std::string data(3000, 'q');
    ExpectEcho(*client, data);
    // Each side's count of the bytes comes after the bytes went on.
    ASSERT_TRUE(WaitFor([&] {
        ConnectionStatistics s = entry->GetStatistics();
        return s.hostBytesWritten >= data.size() && s.hostBytesRead >= data.size() &&
               s.clientBytesWritten >= data.size() && s.clientBytesRead >= data.size();
    }));
    ConnectionStatistics during = entry->GetStatistics();
    EXPECT_EQ(during.clientConnectionsTotal, 1u);
    EXPECT_EQ(during.hostConnectionsTotal, 1u);
    EXPECT_EQ(during.clientConnectionsActive, 1);
    EXPECT_EQ(during.hostConnectionsActive, 1);

    // The client's end releases the host; the links count their ends as
    // they go, through the entry the session still holds.
    client->Close();
    EXPECT_TRUE(WaitFor([&] {
        ConnectionStatistics s = entry->GetStatistics();
        return s.clientConnectionsActive == 0 && s.hostConnectionsActive == 0;
    })) << Log();
    EXPECT_TRUE(WaitFor([&] { return Table().IsEmpty() == 1; }));
    EXPECT_EQ(Log().find("Connection statistics lost"), std::string::npos) << Log();
}

TEST_F(SessionHostServiceRefTest, SessionsOfOneHostServiceShareItsEntry)
{
    auto first = OpenSession();
    auto second = OpenSession();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    CHostServiceRef* entry = EntryOfSession(*first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(EntryOfSession(*second), entry);
    ExpectEcho(*first, "one");
    ExpectEcho(*second, "two");
    EXPECT_TRUE(WaitFor([&] { return entry->GetStatistics().hostConnectionsActive == 2; }));
    EXPECT_EQ(entry->GetStatistics().clientConnectionsTotal, 2u);
}

// An unrestricted service lists a host service when a client first names
// it; the session holds the entry made for it then.
class UnrestrictedSessionRefTest : public SessionHostServiceRefTest {
protected:
    std::string ProxyServers() const override { return "*"; }
};

TEST_F(UnrestrictedSessionRefTest, ASessionHoldsTheEntryListedForItsHost)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    CHostServiceRef* entry = EntryOfSession(*client);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetHostService()->GetPort(), m_host.Port());
    ExpectEcho(*client, "through a temporary host service");
    EXPECT_TRUE(WaitFor([&] { return entry->GetStatistics().hostBytesRead >= 10; }));
    EXPECT_EQ(entry->GetStatistics().clientConnectionsTotal, 1u);
    EXPECT_EQ(Log().find("Connection statistics lost"), std::string::npos) << Log();
}

}  // namespace
