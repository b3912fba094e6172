// SPDX-License-Identifier: MIT
#include "KibSatellite.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "CBBLog.h"
#include "KibCodec.h"
#include "KibException.h"
#include "KibLog.h"
#include "KibSubjects.h"
#include "NatsServer.h"
#include "NimbTestSupport.h"
#include "TestValues.h"

using namespace testvalues;
using namespace std::chrono_literals;

namespace {

int throwStd(const char*, const tagVARIANT&, tagVARIANT*) { throw std::runtime_error("disk full"); }
int throwOther(const char*, const tagVARIANT&, tagVARIANT*) { throw 42; }
int throwKib(const char*, const tagVARIANT&, tagVARIANT*) {
    throw KibInvalidParameterException("SetLogSource: invalid addr");
}

// Replies handed to a completing thread, as a writer thread would get them.
struct PendingReplies {
    std::mutex mutex;
    std::vector<KibDeferredReply> replies;

    void add(const KibDeferredReply& reply) {
        const std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(reply);
    }
    // Waits (boundedly) for `count` replies and takes them.
    std::vector<KibDeferredReply> take(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (replies.size() >= count) return std::move(replies);
            }
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }
};

// A satellite with an echo service that records what the library tells it.
class TestSatellite : public KibSatellite {
public:
    // Its handlers use its members, so it leaves the bus before they are destroyed.
    ~TestSatellite() override { Disconnect(); }

    int CreateServices() override {
        AddService("Echo", "",
                   new KibSatelliteDelegateMember<TestSatellite>(this, &TestSatellite::echo));
        AddService("ThrowStd", "", &throwStd);
        AddService("ThrowOther", "", &throwOther);
        using Member = KibSatelliteDelegateMember<TestSatellite>;
        AddService("Later", "", new Member(this, &TestSatellite::later));
        AddService("Slow", "", new Member(this, &TestSatellite::slow));
        return AddService("ThrowKib", "", &throwKib);
    }

    // Defers its reply to the test; "throw" as the argument throws after deferring.
    int later(const char*, const tagVARIANT& in, tagVARIANT*) {
        KibDeferredReply reply = DeferReply();
        if (!reply || !DeferReply()) return 99;
        pending.add(reply);
        if (in.vt == VT_BSTR && std::string(in.bstrVal) == "throw")
            throw std::runtime_error("thrown after deferring");
        return 0;
    }

    int slow(const char*, const tagVARIANT&, tagVARIANT*) {
        std::this_thread::sleep_for(1ms);
        return 7;
    }

    PendingReplies pending;

    int echo(const char* caller, const tagVARIANT& in, tagVARIANT* out) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            lastCaller_ = caller;
            callers_.push_back(caller);
        }
        VariantCopy(out, &in);
        return 7;
    }

    void OnStatusChange(int reason, KIBSTATUS status) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back({reason, status});
        changed_.notify_all();
    }

    void OnServiceAvailabilityChanged(const char* satellite, const char* service,
                                      int available) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::string(satellite) + "." + service + (available ? "+" : "-"));
        changed_.notify_all();
    }

    bool waitForStatus(KIBSTATUS status) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] {
            for (const auto& s : statuses_) {
                if (s.second == status) return true;
            }
            return false;
        });
    }

    bool waitForEvent(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            for (const auto& e : events_) {
                if (e == event) return true;
            }
            return false;
        });
    }

    void resetCaller() {
        const std::lock_guard<std::mutex> lock(mutex_);
        lastCaller_.clear();
    }

    std::string lastCaller() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lastCaller_;
    }

    // Every caller the echo service served, in order.
    std::vector<std::string> callers() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return callers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string lastCaller_;
    std::vector<std::string> callers_;
    std::vector<std::pair<int, KIBSTATUS>> statuses_;
    std::vector<std::string> events_;
};

class KibSatelliteTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.Connect(nats_.host().c_str(), "Server"), KIB_OK);
        ASSERT_EQ(client_.Connect(nats_.host().c_str(), "Client"), KIB_OK);
    }

    NatsServer nats_;
    TestSatellite server_;
    TestSatellite client_;
};

}  // namespace

TEST_F(KibSatelliteTest, RequestReachesTheServiceAndReturnsItsResult) {
    const KibVariantHolder in =
        variants(str("00:11:22"), nullStr(), typed<std::int32_t>(VT_I4, {1, 2}));
    KibVariantHolder out;
    KibVariantHolder error;
    EXPECT_EQ(client_.Request("Server", "Echo", in.get(), out.out(), KIBFLAG_NONE, error.out()), 7);
    EXPECT_TRUE(sameValue(in.get(), out.get()));
    EXPECT_EQ(error.vt(), VT_EMPTY);
    EXPECT_EQ(server_.lastCaller(), "Client");

    // A one-way request reaches the handler too.
    server_.resetCaller();
    EXPECT_EQ(client_.Request("Server", "Echo", i4(1).get(), nullptr, KIBFLAG_NO_REPLY, nullptr),
              KIB_OK);
    for (int i = 0; i < 100 && server_.lastCaller().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_.lastCaller(), "Client");
}

TEST_F(KibSatelliteTest, ThrowingHandlersAnswerWithTheirMessageAndKeepServing) {
    KibReply reply;
    EXPECT_EQ(client_.Call("Server", "ThrowKib", i4(1).get(), &reply, 5000),
              KIB_E_SERVICE_EXCEPTION);
    EXPECT_EQ(reply.errorKind, KibErrorKind::KibException);
    EXPECT_EQ(reply.errorCode, 1);
    EXPECT_EQ(reply.errorText, "SetLogSource: invalid addr");

    EXPECT_EQ(client_.Call("Server", "ThrowStd", i4(1).get(), &reply, 5000),
              KIB_E_SERVICE_EXCEPTION);
    EXPECT_EQ(reply.errorKind, KibErrorKind::StdException);
    EXPECT_EQ(reply.errorText, "disk full");

    KibVariantHolder error;
    EXPECT_EQ(
        client_.Request("Server", "ThrowOther", i4(1).get(), nullptr, KIBFLAG_NONE, error.out()),
        KIB_E_SERVICE_EXCEPTION);
    ASSERT_EQ(error.vt(), VT_BSTR);
    EXPECT_STREQ(error.get().bstrVal, "unknown exception");

    EXPECT_EQ(client_.Call("Server", "Echo", i4(3).get(), &reply, 5000), 7);
    EXPECT_FALSE(reply.failed());
}

TEST_F(KibSatelliteTest, DeferredRepliesLeaveWhenCompletedFromAnotherThread) {
    EXPECT_FALSE(server_.DeferReply());  // not inside a handler

    // Three requests in flight at once: the handler returned for each before any reply.
    KibReply replies[3];
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        const char* argument = i == 2 ? "throw" : "x";
        callers.emplace_back([&, i, argument] {
            client_.Call("Server", "Later", str(argument).get(), &replies[i], 5000);
        });
    }
    std::vector<KibDeferredReply> taken = server_.pending.take(3);
    ASSERT_EQ(taken.size(), 3U);
    std::thread completer([&] {
        for (KibDeferredReply& reply : taken) {
            const KibVariantHolder value = str("written");
            if (reply.succeed(5, &value.get())) continue;
            // The one whose handler threw was answered already; so is a second completion.
            EXPECT_FALSE(reply.fail("late", 2));
        }
    });
    completer.join();
    for (std::thread& caller : callers) caller.join();
    int succeeded = 0;
    for (const KibReply& reply : replies) {
        if (reply.failed()) {
            EXPECT_EQ(reply.errorText, "thrown after deferring");
            continue;
        }
        ++succeeded;
        EXPECT_EQ(reply.status, 5);
        ASSERT_EQ(reply.value.vt(), VT_BSTR);
        EXPECT_STREQ(reply.value.get().bstrVal, "written");
    }
    EXPECT_EQ(succeeded, 2);

    // An error completion reads like a thrown KibException; the first completion wins.
    KibReply reply;
    std::thread caller([&] { client_.Call("Server", "Later", str("x").get(), &reply, 5000); });
    taken = server_.pending.take(1);
    ASSERT_EQ(taken.size(), 1U);
    KibDeferredReply copy = taken[0];
    EXPECT_TRUE(copy.fail(std::string(300, 'e').c_str(), 2));
    EXPECT_FALSE(taken[0].succeed(0));
    caller.join();
    EXPECT_EQ(reply.status, KIB_E_SERVICE_EXCEPTION);
    EXPECT_EQ(reply.errorKind, KibErrorKind::KibException);
    EXPECT_EQ(reply.errorCode, 2);
    EXPECT_EQ(reply.errorText, std::string(255, 'e'));

    // Completed after the satellite left the bus: dropped, nothing breaks.
    std::thread orphan([&] { client_.Call("Server", "Later", str("x").get(), &reply, 500); });
    taken = server_.pending.take(1);
    orphan.join();
    server_.Disconnect();
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_TRUE(taken[0].succeed(0));
}

// Requests already routed to a satellite that leaves the bus are still served by it.
TEST_F(KibSatelliteTest, OrderlyStopServesEveryRequestAlreadyReceived) {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats_.host()).c_str()), NATS_OK);
    natsSubscription* inbox = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&inbox, nc, "_INBOX.test.replies"), NATS_OK);
    std::string frame;
    std::string error;
    ASSERT_EQ(KibCodec::encodeRequest("Raw", i4(1).get(), frame, error), KIB_OK);
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        natsConnection_PublishRequest(nc, KibSubjects::service("Server", "Slow").c_str(),
                                      "_INBOX.test.replies", frame.data(),
                                      static_cast<int>(frame.size()));
    }
    natsConnection_Flush(nc);
    ASSERT_EQ(server_.Disconnect(), KIB_OK);
    int answered = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < kRequests; ++i) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, inbox, 5000) != NATS_OK) break;
        KibReply reply;
        KibCodec::decodeReply(natsMsg_GetData(msg), natsMsg_GetDataLength(msg), reply, error);
        natsMsg_Destroy(msg);
        ++answered;
        if (reply.status != 7) failures.push_back(reply.errorText);
    }
    natsSubscription_Destroy(inbox);
    natsConnection_Destroy(nc);
    EXPECT_EQ(answered, kRequests);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST_F(KibSatelliteTest, RemovedOrUnregisteredServicesGiveNoResponders) {
    ASSERT_EQ(server_.UnregisterServices(false), KIB_OK);
    KibReply reply;
    EXPECT_EQ(client_.Call("Server", "Echo", i4(1).get(), &reply, 5000), KIB_E_NO_RESPONDERS);
    ASSERT_EQ(server_.RegisterServices(), KIB_OK);
    EXPECT_EQ(client_.Call("Server", "Echo", i4(1).get(), &reply, 5000), 7);

    ASSERT_EQ(server_.RemoveService("Echo"), KIB_OK);
    KibVariantHolder error;
    EXPECT_EQ(client_.Request("Server", "Echo", i4(1).get(), nullptr, KIBFLAG_NONE, error.out()),
              KIB_E_NO_RESPONDERS);
    ASSERT_EQ(error.vt(), VT_BSTR);
    EXPECT_NE(std::string(error.get().bstrVal).find("no responders"), std::string::npos);
    EXPECT_EQ(server_.RemoveService("Echo"), KIB_E_NO_SUCH_SERVICE);
}

// Services unregistered and registered again while requests arrive: every request is
// either served or answered "no responders" at once; none is lost to a timeout, and the
// service answers when registered in the end.
TEST_F(KibSatelliteTest, RequestsDuringReRegistrationAreServedOrRefusedAtOnce) {
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::vector<int> others;
    std::thread caller([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            KibReply reply;
            const int status = client_.Call("Server", "Echo", i4(i).get(), &reply, 3000);
            if (status == 7)
                ++served;
            else if (status == KIB_E_NO_RESPONDERS)
                ++refused;
            else
                others.push_back(status);
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server_.UnregisterServices(false), KIB_OK);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(server_.RegisterServices(), KIB_OK);
    }
    std::this_thread::sleep_for(20ms);
    stop = true;
    caller.join();
    EXPECT_TRUE(others.empty()) << others.size() << " other answers, first " << others.front();
    EXPECT_GT(served.load(), 0);
    KibReply reply;
    EXPECT_EQ(client_.Call("Server", "Echo", i4(1).get(), &reply, 5000), 7);
    std::printf("re-registration: %d served, %d refused\n", served.load(), refused.load());
}

TEST_F(KibSatelliteTest, MalformedRequestGetsAnErrorReply) {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats_.host()).c_str()), NATS_OK);
    const char frame[] = {'\x94', '\x01', '\x00', '\xA0', '\xDD', '\xFF', '\xFF', '\xFF', '\xFF'};
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsConnection_Request(&msg, nc, KibSubjects::service("Server", "Echo").c_str(),
                                     frame, sizeof frame, 5000),
              NATS_OK);
    const std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    natsConnection_Destroy(nc);
    EXPECT_NE(data.find("bad request"), std::string::npos);
    KibReply reply;
    EXPECT_EQ(client_.Call("Server", "Echo", i4(3).get(), &reply, 5000), 7);
}

TEST_F(KibSatelliteTest, PingAndSatelliteIds) {
    KIBSTATUS status = KIBSTATUS_DISCONNECTED;
    EXPECT_EQ(client_.DirectoryPingSatellite(nullptr, "Server", 0, 2000, &status), KIB_OK);
    EXPECT_EQ(status, KIBSTATUS_CONNECTED);
    EXPECT_EQ(client_.DirectoryPingSatellite(
                  "127.0.0.1", "Server", static_cast<unsigned short>(nats_.port()), 2000, &status),
              KIB_OK);
    EXPECT_EQ(client_.DirectoryPingSatellite(nullptr, "Nobody", 0, 2000, &status),
              KIB_E_NO_RESPONDERS);
    EXPECT_EQ(status, KIBSTATUS_DISCONNECTED);
    int a = 0;
    int b = 0;
    EXPECT_EQ(server_.GetSatelliteId(&a), KIB_OK);
    EXPECT_EQ(client_.GetSatelliteId(&b), KIB_OK);
    EXPECT_GT(a, 0);
    EXPECT_NE(a, b);
}

TEST_F(KibSatelliteTest, AvailabilityListenersSeeServicesComeAndGo) {
    ASSERT_EQ(client_.AddServiceAvailabilityListener("Server"), KIB_OK);
    EXPECT_TRUE(client_.waitForEvent("Server.Echo+"));
    EXPECT_TRUE(client_.waitForEvent("Server.ThrowKib+"));
    ASSERT_EQ(server_.RemoveService("Echo"), KIB_OK);
    EXPECT_TRUE(client_.waitForEvent("Server.Echo-"));
    ASSERT_EQ(server_.Disconnect(), KIB_OK);
    EXPECT_TRUE(client_.waitForEvent("Server.ThrowKib-"));
}

TEST_F(KibSatelliteTest, ManagementErrorsAreReported) {
    EXPECT_EQ(server_.Connect(nats_.host().c_str(), "Server"), KIB_E_ALREADY_CONNECTED);
    EXPECT_EQ(server_.AddService("Echo", "", &throwStd), KIB_E_DUPLICATE_SERVICE);
    EXPECT_EQ(server_.AddService("bad.name", "", &throwStd), KIB_E_INVALID_ARGUMENT);
    TestSatellite other;
    EXPECT_EQ(other.Connect(nats_.host().c_str(), "a b"), KIB_E_INVALID_ARGUMENT);
    EXPECT_EQ(other.Connect("", "Other"), KIB_E_INVALID_ARGUMENT);
    EXPECT_EQ(other.Request("Server", "Echo", i4(1).get(), nullptr, KIBFLAG_NONE, nullptr),
              KIB_E_NOT_CONNECTED);
}

using KibSatelliteReconnectTest = nimbtest::ConfigHomeTest;

// The outage outlasts what the NATS client would try by default (60 attempts); the
// return is logged with its host and duration.
TEST_F(KibSatelliteReconnectTest, ServiceAnswersAgainAfterALongOutageAndSaysSo) {
    setSuiteSetting("LogsDir", dir_ / "logs");
    auto log = boost::make_shared<CBBLog>("KibTest.log", false, 524288);
    KibSatellite::setLogger(log);
    NatsServer nats;
    TestSatellite server;
    TestSatellite client;
    server.setReconnectWait(10);
    client.setReconnectWait(10);
    ASSERT_EQ(server.Connect(nats.host().c_str(), "Server"), KIB_OK);
    ASSERT_EQ(client.Connect(nats.host().c_str(), "Client"), KIB_OK);
    nats.stop();
    EXPECT_TRUE(server.waitForStatus(KIBSTATUS_RECONNECTING));
    KibReply reply;
    EXPECT_NE(client.Call("Server", "Echo", i4(1).get(), &reply, 300), 7);
    std::this_thread::sleep_for(2500ms);  // well over 60 attempts at 10 to 20 ms each
    ASSERT_TRUE(nats.start());
    EXPECT_TRUE(server.waitForStatus(KIBSTATUS_CONNECTED));
    EXPECT_TRUE(client.waitForStatus(KIBSTATUS_CONNECTED));
    int status = KIB_E_TIMEOUT;
    for (int attempt = 0; attempt < 50 && status != 7; ++attempt) {
        status = client.Call("Server", "Echo", i4(1).get(), &reply, 200);
        if (status != 7) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 7);
    KibSatellite::setLogger(boost::shared_ptr<CBBLog>());
    log.reset();  // drains the queue into the file
    const std::string text = nimbtest::readFile(dir_ / "logs/KibTest.log");
    EXPECT_NE(text.find("Lost the bus connection of Server; reconnecting"), std::string::npos);
    EXPECT_NE(text.find("Reconnected Server to nats://127.0.0.1:" + std::to_string(nats.port()) +
                        " after "),
              std::string::npos)
        << text;
}

TEST(KibSatelliteProcessTest, SatelliteInAnotherProcessAnswers) {
    NatsServer nats;
    nimbtest::TempDir scratch;
    const std::string output = scratch / "peer.out";
    const pid_t child = nimbtest::spawnChild({KIB_TEST_PEER, nats.host()}, {}, output);
    // The peer prints "ready" once its service is registered.
    EXPECT_TRUE(nimbtest::waitUntil(
        [&] { return nimbtest::readFile(output).find("ready\n") != std::string::npos; },
        std::chrono::seconds(15)));

    TestSatellite client;
    ASSERT_EQ(client.Connect(nats.host().c_str(), "Client"), KIB_OK);
    KibReply reply;
    EXPECT_EQ(client.Call("Peer", "Echo", str("over there").get(), &reply, 5000), KIB_OK);
    EXPECT_TRUE(sameValue(reply.value.get(), str("over there").get()));
    EXPECT_EQ(client.Call("Peer", "Caller", KibVariantHolder().get(), &reply, 5000), KIB_OK);
    ASSERT_EQ(reply.value.vt(), VT_BSTR);
    EXPECT_STREQ(reply.value.get().bstrVal, "Client");
    ::kill(child, SIGTERM);
    EXPECT_EQ(nimbtest::waitChild(child, output).exitCode(), 0);
}

using KibSatelliteLogTest = nimbtest::ConfigHomeTest;

TEST_F(KibSatelliteLogTest, FirstConnectWithoutServerFailsCleanlyAndSaysWhy) {
    setSuiteSetting("LogsDir", dir_ / "logs");
    auto log = boost::make_shared<CBBLog>("KibTest.log", false, 524288);
    KibSatellite::setLogger(log);
    const std::string port = std::to_string(NatsServer::freePort());
    std::string missingCredentials;
    {
        TestSatellite satellite;
        const auto start = std::chrono::steady_clock::now();
        // A password in a URL is used, but never shown.
        EXPECT_EQ(satellite.Connect(("nats://dev:s3cret@127.0.0.1:" + port).c_str(), "Lonely"),
                  KIB_E_CONNECT_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_NE(satellite.lastConnectError().find("No server available"), std::string::npos)
            << satellite.lastConnectError();
        int id = 0;
        EXPECT_EQ(satellite.GetSatelliteId(&id), KIB_E_NOT_CONNECTED);

        satellite.setConnectOptions({"", (dir_ / "none.creds")});
        EXPECT_EQ(satellite.Connect(("127.0.0.1:" + port).c_str(), "Lonely"), KIB_E_CONNECT_FAILED);
        missingCredentials = satellite.lastConnectError();
    }
    KibSatellite::setLogger(boost::shared_ptr<CBBLog>());
    log.reset();  // drains the queue into the file

    const std::string text = nimbtest::readFile(dir_ / "logs/KibTest.log");
    EXPECT_NE(
        text.find("[ERROR] - Cannot connect to the bus directory nats://***@127.0.0.1:" + port),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(missingCredentials, "cannot read the credentials file " + (dir_ / "none.creds") +
                                      ": No such file or directory");
}

// Server lists, and what a log may show of a URL.
TEST(KibConnectOptionsTest, HostListsAndHiddenPasswords) {
    EXPECT_EQ(KibDisplayHost("a:1, nats://u:p@b:2,tls://c"), "a:1, nats://***@b:2,tls://c");
    EXPECT_EQ(KibDisplayHost("u:p@[::1]:4222"), "***@[::1]:4222");
    EXPECT_EQ(KibDisplayHost("host"), "host");
}

// The credentials file: what it must hold, and what is refused with which message.
TEST_F(KibSatelliteLogTest, CredentialsFilesAreCheckedAndTheirPasswordsNeverShown) {
    const NatsServer server;
    const struct {
        const char* content;
        const char* error;
    } files[] = {
        {"user=dev\n", "no password"},
        {"# comment\npassword=s3cret\n", "needs a user name"},
        {"user=a.b\npassword=s3cret\n", "needs a user name"},
        {"user=dev\npasswd=s3cret\n", "line 2: expected user=NAME or password=SECRET"},
    };
    for (const auto& f : files) {
        const std::string path = dir_ / "test.creds";
        nimbtest::writeFile(path, f.content);
        TestSatellite satellite;
        satellite.setConnectOptions({"", path});
        EXPECT_EQ(satellite.Connect(server.host().c_str(), "Creds"), KIB_E_CONNECT_FAILED);
        EXPECT_NE(satellite.lastConnectError().find(f.error), std::string::npos)
            << satellite.lastConnectError();
        EXPECT_EQ(satellite.lastConnectError().find("s3cret"), std::string::npos);
    }
    // A server without accounts takes any user: the file is read and used.
    nimbtest::writeFile(dir_ / "good.creds", "user=dev\npassword=s3cret\n");
    TestSatellite satellite;
    satellite.setConnectOptions({"", (dir_ / "good.creds")});
    EXPECT_EQ(satellite.Connect(server.host().c_str(), "Creds"), KIB_OK);
    EXPECT_EQ(satellite.lastConnectError(), "");
}

namespace {

// Counts the messages that arrive on one subject.
struct SubjectCounter {
    std::atomic<int> count{0};
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        ++static_cast<SubjectCounter*>(closure)->count;
        natsMsg_Destroy(msg);
    }
};

int linesHolding(const std::string& text, const std::string& needle) {
    int count = 0;
    for (const std::string& line : nimbtest::linesOf(text)) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace

// A request whose reply subject is not the requester's inbox (here "kib.discover",
// which would make every satellite announce itself) is dropped unserved; reply frames
// sent to a service subject are refused with one ERROR line per interval, not per frame.
TEST_F(KibSatelliteLogTest, ForeignReplySubjectsAndStrayRepliesAreRefusedQuietly) {
    setSuiteSetting("LogsDir", dir_ / "logs");
    setSuiteSetting("LogLevel", 1);
    auto log = boost::make_shared<CBBLog>("KibTest.log", false, 524288);
    KibSatellite::setLogger(log);
    NatsServer nats;
    {
        TestSatellite server;
        TestSatellite client;
        ASSERT_EQ(server.Connect(nats.host().c_str(), "Server"), KIB_OK);
        ASSERT_EQ(client.Connect(nats.host().c_str(), "Client"), KIB_OK);

        natsConnection* nc = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats.host()).c_str()), NATS_OK);
        SubjectCounter discovers;
        natsSubscription* sub = nullptr;
        ASSERT_EQ(natsConnection_Subscribe(&sub, nc, "kib.discover", &SubjectCounter::onMessage,
                                           &discovers),
                  NATS_OK);
        ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

        std::string request;
        std::string error;
        ASSERT_EQ(KibCodec::encodeRequest("Mallory", i4(1).get(), request, error), KIB_OK);
        ASSERT_EQ(natsConnection_PublishRequest(nc, "kib.svc.Server.Echo", "kib.discover",
                                                request.data(), static_cast<int>(request.size())),
                  NATS_OK);
        KibReply stray;
        std::string reply;
        ASSERT_EQ(KibCodec::encodeReply(stray, reply, error), KIB_OK);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(natsConnection_Publish(nc, "kib.svc.Server.Echo", reply.data(),
                                             static_cast<int>(reply.size())),
                      NATS_OK);
        }
        ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
        // The service takes its messages in order: once this call is answered, the
        // ones before it have been handled.
        KibReply answer;
        EXPECT_EQ(client.Call("Server", "Echo", i4(3).get(), &answer, 5000), 7);
        EXPECT_EQ(server.callers(), std::vector<std::string>{"Client"});  // not Mallory
        EXPECT_EQ(discovers.count.load(), 0);
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
    }
    KibSatellite::setLogger(boost::shared_ptr<CBBLog>());
    log.reset();  // drains the queue into the file

    const std::string text = nimbtest::readFile(dir_ / "logs/KibTest.log");
    EXPECT_EQ(linesHolding(text, "[ERROR] - Refused a request for Echo"), 1) << text;
    EXPECT_EQ(linesHolding(text, "its reply subject \"kib.discover\" is not an inbox"), 1) << text;
}

TEST(KibLogLimitTest, OneLinePerIntervalAndTheNextOneCountsWhatWasHeld) {
    KibLogLimit limit(50);
    unsigned held = 99;
    ASSERT_TRUE(limit.pass(held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.pass(held));
    EXPECT_TRUE(nimbtest::waitUntil([&] { return limit.pass(held); }, 2s));
    // Every failed poll of waitUntil counted too: at least the five above.
    EXPECT_GE(held, 5u);
}
