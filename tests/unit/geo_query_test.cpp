// The service query against small scripted HTTP servers on loopback, with short limits: what
// counts as a whole answer, how long a slow service is waited for, and how fast a stop cuts in.
#include "geo/query.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using Script = std::function<void(SOCKET)>;

// Accepts one connection on 127.0.0.1 and plays the script on it, then closes it.
class ScriptedServer {
public:
    explicit ScriptedServer(Script script)
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        int size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script] {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            script(client);
            shutdown(client, SD_SEND);
            closesocket(client);
        });
    }
    ~ScriptedServer()
    {
        closesocket(listener_);
        thread_.join();
    }
    unsigned short Port() const { return port_; }

private:
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Reads until the blank line that ends the request's headers (or the peer goes).
void ReadRequest(SOCKET s)
{
    std::string seen;
    char buffer[512];
    while (seen.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        seen.append(buffer, got);
    }
}

void Send(SOCKET s, const std::string& bytes) { send(s, bytes.data(), static_cast<int>(bytes.size()), 0); }

// Connects and hangs up at once: lets a server waiting in accept go on.
void Poke(unsigned short port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    closesocket(s);
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for the client to hang up, at most ms (a server that holds its reply). Wine keeps the
// connection of a request closed mid-call open until its own wait ends, so the hold is short.
void HoldUntilClosed(SOCKET s, int ms)
{
    DWORD timeout = static_cast<DWORD>(ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char byte;
    while (recv(s, &byte, 1, 0) > 0) {
    }
}

const std::string BODY = "{\"country\":\"测试国\"}";
const std::string HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
const std::string WHOLE = HEAD + "Content-Length: " + std::to_string(BODY.size()) + "\r\n\r\n" + BODY;

// Bounds on durations leave room for a loaded machine: only the lower ones, and the outcomes, are
// what the cases are about.
const GeoQueryLimits SHORT_LIMITS = {2000, 1000, 4000};

struct Outcome {
    GeoQueryEnd end;
    std::wstring body;
    ULONGLONG ms;
};

Outcome Query(unsigned short port, const std::atomic<bool>& stop, const GeoQueryLimits& limits = SHORT_LIMITS)
{
    Outcome outcome{GeoQueryEnd::Failed, L"", 0};
    const ULONGLONG start = GetTickCount64();
    outcome.end = QueryHttp(L"127.0.0.1", port, false, L"/ipdb?ip=198.18.0.1", stop, limits, outcome.body);
    outcome.ms = GetTickCount64() - start;
    return outcome;
}

const char* Name(GeoQueryEnd end)
{
    return end == GeoQueryEnd::Answered ? "answered" : end == GeoQueryEnd::Failed ? "failed" : "cut";
}

} // namespace

TEST(GeoQuery, WholeRepliesAreKeptHowEverSlowlyTheyComeWithinTheLimits)
{
    struct Case {
        const char* what;
        Script script;
        GeoQueryEnd end;
        ULONGLONG atLeastMs;
        ULONGLONG atMostMs;
    };
    const std::string closeDelimited = HEAD + "\r\n" + BODY;
    const Case cases[] = {
        {"at once", [](SOCKET s) { ReadRequest(s); Send(s, WHOLE); }, GeoQueryEnd::Answered, 0, 2500},
        // Longer than one receive wait in all, but no single wait is: every piece resets it.
        {"headers late, body in pieces until just before the end",
         [](SOCKET s) {
             ReadRequest(s);
             Pause(500);
             Send(s, WHOLE.substr(0, WHOLE.size() - BODY.size()));
             for (size_t i = 0; i < BODY.size(); i += 8) {
                 Pause(250);
                 Send(s, BODY.substr(i, 8));
             }
         },
         GeoQueryEnd::Answered, 1100, 3900},
        {"no length, ended by closing",
         [closeDelimited](SOCKET s) { ReadRequest(s); Send(s, closeDelimited); }, GeoQueryEnd::Answered, 0, 2500},
        {"silent past the receive wait", [](SOCKET s) { ReadRequest(s); HoldUntilClosed(s, 1500); },
         GeoQueryEnd::Failed, 900, 2500},
        {"body cut short of its length",
         [](SOCKET s) { ReadRequest(s); Send(s, WHOLE.substr(0, WHOLE.size() - 3)); }, GeoQueryEnd::Failed, 0, 2500},
        {"trickling without end",
         [](SOCKET s) {
             ReadRequest(s);
             Send(s, HEAD + "Content-Length: 100000\r\n\r\n");
             for (int i = 0; i < 50; ++i) {
                 Pause(100);
                 Send(s, "x");
             }
         },
         GeoQueryEnd::Failed, 3900, 5500},
        {"longer than the cap",
         [](SOCKET s) {
             ReadRequest(s);
             const std::string big(70 * 1024, 'x');
             Send(s, HEAD + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
         },
         GeoQueryEnd::Failed, 0, 2500},
    };
    const std::atomic<bool> never{false};
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        const Outcome outcome = Query(server.Port(), never);
        EXPECT_EQ(outcome.end, c.end) << c.what << ": " << Name(outcome.end);
        EXPECT_GE(outcome.ms, c.atLeastMs) << c.what;
        EXPECT_LE(outcome.ms, c.atMostMs) << c.what;
        if (c.end == GeoQueryEnd::Answered) {
            EXPECT_EQ(outcome.body, L"{\"country\":\"测试国\"}") << c.what;
        }
    }
}

TEST(GeoQuery, OnlyAReplyWithStatus200IsAnAnswer)
{
    struct Case {
        const char* status;
        GeoQueryEnd end;
    };
    // Each carries a body the lookup would read as the service's word.
    const Case cases[] = {
        {"200 OK", GeoQueryEnd::Answered},
        {"502 Bad Gateway", GeoQueryEnd::Failed},
        {"407 Proxy Authentication Required", GeoQueryEnd::Failed},
        {"403 Forbidden", GeoQueryEnd::Failed},
        {"404 Not Found", GeoQueryEnd::Failed},
        {"500 Internal Server Error", GeoQueryEnd::Failed},
        {"204 No Content", GeoQueryEnd::Failed},
    };
    const std::atomic<bool> never{false};
    for (const Case& c : cases) {
        const std::string reply = "HTTP/1.1 " + std::string(c.status) +
                                  "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " + std::to_string(BODY.size()) +
                                  "\r\n\r\n" + BODY;
        ScriptedServer server([reply](SOCKET s) { ReadRequest(s); Send(s, reply); });
        const Outcome outcome = Query(server.Port(), never);
        EXPECT_EQ(outcome.end, c.end) << c.status << ": " << Name(outcome.end);
        EXPECT_LE(outcome.ms, 2500u) << c.status;
        const wchar_t* body = c.end == GeoQueryEnd::Answered ? L"{\"country\":\"测试国\"}" : L"";
        EXPECT_EQ(outcome.body, body) << c.status;
    }
}

TEST(GeoQuery, AStopCutsTheQueryShortAtAnyWait)
{
    struct Case {
        const char* what;
        Script script;
    };
    const Case cases[] = {
        {"waiting for the headers", [](SOCKET s) { ReadRequest(s); HoldUntilClosed(s, 1500); }},
        {"waiting for the body",
         [](SOCKET s) {
             ReadRequest(s);
             Send(s, HEAD + "Content-Length: 100\r\n\r\n{");
             HoldUntilClosed(s, 1500);
         }},
    };
    const GeoQueryLimits patient = {10000, 30000, 60000};
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        std::atomic<bool> stop{false};
        std::thread stopper([&stop] {
            Pause(500);
            stop = true;
        });
        const Outcome outcome = Query(server.Port(), stop, patient);
        stopper.join();
        EXPECT_EQ(outcome.end, GeoQueryEnd::Cut) << c.what << ": " << Name(outcome.end);
        EXPECT_GE(outcome.ms, 450u) << c.what;
        EXPECT_LE(outcome.ms, 1500u) << c.what << ": the stop is seen within about 100 ms, a loaded machine allowed";
    }

    // Raised before the query: nothing is sent at all. The server's only connection is then the
    // test's own, which sends nothing.
    std::atomic<bool> raised{true};
    std::atomic<bool> requested{false};
    {
        ScriptedServer server([&requested](SOCKET s) {
            DWORD timeout = 300;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
            char byte;
            if (recv(s, &byte, 1, 0) > 0) requested = true;
        });
        EXPECT_EQ(Query(server.Port(), raised).end, GeoQueryEnd::Cut);
        Poke(server.Port());
    }
    EXPECT_FALSE(requested.load());
}

TEST(GeoQuery, NobodyListeningFailsAtOnce)
{
    unsigned short port = 0;
    {
        ScriptedServer server([](SOCKET) {});
        port = server.Port();
        Poke(port);
    }
    const std::atomic<bool> never{false};
    const Outcome outcome = Query(port, never);
    EXPECT_EQ(outcome.end, GeoQueryEnd::Failed) << Name(outcome.end);
    EXPECT_LT(outcome.ms, 2500u);
}
