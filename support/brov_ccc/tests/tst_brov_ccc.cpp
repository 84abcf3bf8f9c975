// The congestion control on real UDT sockets over loopback: it is the object
// UDT makes for each socket, it lives as long as the socket, and its caps
// really hold the sending rate down, on the sending and on the receiving side.

#include "brov_ccc.h"

#include <QElapsedTimer>
#include <QtTest>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

using BROV_CCC::BrovCcc;
using BROV_CCC::BrovCccFactory;
using BROV_CCC_CACHE::BrovCCCCache;

namespace {

// Sets up a connected client and server over loopback, each socket with its own BrovCcc.
struct Pair
{
    UDTSOCKET client = UDT::INVALID_SOCK;
    UDTSOCKET server = UDT::INVALID_SOCK;
    UDTSOCKET listener = UDT::INVALID_SOCK;

    ~Pair()
    {
        // Only sockets that were opened are closed, and UDT frees their controllers afterwards.
        for (UDTSOCKET s : {client, server, listener}) {
            if (s != UDT::INVALID_SOCK)
                UDT::close(s);
        }
    }

    bool Open()
    {
        BrovCccFactory factory;
        listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
        // The option is set before listening so that the accepted socket inherits the factory.
        UDT::setsockopt(listener, 0, UDT_CC, &factory, sizeof factory);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a port. getsockname then writes the chosen port back into
        // addr, which connect uses.
        addr.sin_port = 0;
        if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == UDT::ERROR)
            return false;
        int len = sizeof addr;
        UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        if (UDT::listen(listener, 1) == UDT::ERROR)
            return false;

        // accept blocks, so it runs on its own thread while this thread connects. The join comes
        // before server is read.
        std::thread acceptor([this] {
            sockaddr_in peer{};
            int peerLen = sizeof peer;
            server = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        });
        client = UDT::socket(AF_INET, SOCK_STREAM, 0);
        // UDT clones the factory, so the local one may go out of scope when Open returns.
        UDT::setsockopt(client, 0, UDT_CC, &factory, sizeof factory);
        const bool connected = UDT::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != UDT::ERROR;
        acceptor.join();
        return connected && server != UDT::INVALID_SOCK;
    }
};

BrovCcc* ControllerOf(UDTSOCKET s)
{
    BrovCcc* cc = nullptr;
    // UDT_CC writes a pointer to the socket's controller into cc.
    int len = sizeof cc;
    if (UDT::getsockopt(s, 0, UDT_CC, &cc, &len) == UDT::ERROR)
        return nullptr;
    return cc;
}

// Sends `bytes` from one socket to the other; returns seconds taken, or -1
// when the data did not arrive intact.
double Transfer(UDTSOCKET from, UDTSOCKET to, int bytes)
{
    QByteArray payload(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        payload[i] = char(i * 131 + (i >> 9));
    QByteArray received;
    received.reserve(bytes);

    QElapsedTimer timer;
    timer.start();
    // The reader runs concurrently because send blocks once UDT's buffer is full. It stops on an
    // error or once every byte has arrived.
    std::thread reader([&] {
        char buf[65536];
        while (received.size() < bytes) {
            const int n = UDT::recv(to, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            received.append(buf, n);
        }
    });
    int sent = 0;
    while (sent < bytes) {
        const int n = UDT::send(from, payload.constData() + sent, bytes - sent, 0);
        // On a send error the reader still ends, either on its own recv error or when the sockets
        // close.
        if (n <= 0)
            break;
        sent += n;
    }
    reader.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The timing covers the whole transfer up to the last byte read.
    return received == payload ? seconds : -1.0;
}

} // namespace

class TestBrovCcc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { UDT::startup(); }
    void cleanupTestCase() { UDT::cleanup(); }

    void eachSocketGetsItsOwnController();
    void uncappedTransferArrivesIntact();
    void capsHoldTheRate_data();
    void capsHoldTheRate();
    void settersKeepWhatTheyAreGiven();
};

void TestBrovCcc::eachSocketGetsItsOwnController()
{
    void* clientCc = nullptr;
    {
        Pair pair;
        QVERIFY(pair.Open());
        BrovCcc* a = ControllerOf(pair.client);
        BrovCcc* b = ControllerOf(pair.server);
        QVERIFY(a && b && a != b);
        QVERIFY(BrovCCCCache::Instance()->ContainCache(a));
        QVERIFY(BrovCCCCache::Instance()->ContainCache(b));
        // Only the address is kept, because the controller must not be touched once its socket is
        // closed.
        clientCc = a;
    }
    // The controller dies with its socket (UDT frees closed sockets lazily).
    QTRY_VERIFY_WITH_TIMEOUT(!BrovCCCCache::Instance()->ContainCache(clientCc), 20000);
}

void TestBrovCcc::uncappedTransferArrivesIntact()
{
    Pair pair;
    QVERIFY(pair.Open());
    // The transfer runs in both directions, so both controllers act as sender and as receiver.
    QVERIFY(Transfer(pair.client, pair.server, 8 * 1024 * 1024) >= 0.0);
    QVERIFY(Transfer(pair.server, pair.client, 8 * 1024 * 1024) >= 0.0);
}

void TestBrovCcc::capsHoldTheRate_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("sender's max send rate") << "local";
    QTest::newRow("receiver's remote max send rate") << "remote";
    QTest::newRow("sender's fixed mode") << "fixed";
}

void TestBrovCcc::capsHoldTheRate()
{
    QFETCH(QString, how);
    constexpr double kCapMbps = 24.0;
    // At 24 Mbit/s, 48e6 bits take 2 s.
    constexpr int kBytes = 6 * 1000 * 1000; // 48 Mbit: at least 2 s at the cap
    Pair pair;
    QVERIFY(pair.Open());
    BrovCcc* sender = ControllerOf(pair.client);
    BrovCcc* receiver = ControllerOf(pair.server);
    QVERIFY(sender && receiver);
    if (how == "local") {
        sender->setMaxSendRate(kCapMbps);
    } else if (how == "remote") {
        receiver->setRemoteMaxSendRate(kCapMbps);
    } else {
        sender->SetEnableFixedMode("yes");
        // The window is 5000 packets, more than the rate needs, so the period alone limits the
        // rate.
        sender->setMode("fixed", kCapMbps, 5000.0);
    }
    const double seconds = Transfer(pair.client, pair.server, kBytes);
    QVERIFY2(seconds >= 0.0, "data corrupted");
    // Example: 6e6 × 8 / 24e6 = 2 s, so any run under 1.6 s fails.
    const double expected = kBytes * 8.0 / (kCapMbps * 1e6);
    qInfo("%s: %.2f s (cap implies %.2f s)", qPrintable(how), seconds, expected);
    // A slower machine only takes longer; a cap that does not hold is far quicker.
    QVERIFY2(seconds >= 0.8 * expected, qPrintable(QString("took %1 s, cap implies %2 s").arg(seconds).arg(expected)));
}

void TestBrovCcc::settersKeepWhatTheyAreGiven()
{
    Pair pair;
    QVERIFY(pair.Open());
    BrovCcc* cc = ControllerOf(pair.client);
    cc->setPath("/somewhere/cc");
    QCOMPARE(cc->path(), QStringLiteral("/somewhere/cc"));
    // The value at kNoCap counts as no cap.
    cc->setMaxSendRate(2147483647.0);
    QVERIFY(cc->maxSendRate() < 0.0); // no cap
    cc->setMaxSendRate(-1.0);
    QVERIFY(cc->maxSendRate() < 0.0);
    cc->setMaxSendRate(0.0);
    QVERIFY(cc->maxSendRate() < 0.0); // 0 means no cap here too, never a stall
    cc->setRemoteMaxSendRate(12.5);
    QCOMPARE(cc->remoteMaxSendRate(), 12.5);
    QVERIFY(!cc->isStopped());
    // isStopped reads the same flag that pause sets.
    cc->pause();
    QVERIFY(cc->isStopped());
}

QTEST_GUILESS_MAIN(TestBrovCcc)
#include "tst_brov_ccc.moc"
