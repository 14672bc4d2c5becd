// The HTTP endpoint on Debian's cpp-httplib, which parses requests and
// writes answers; the sockets are our own. One reading thread accepts
// connections and reads each request's headers without blocking, all
// connections in one wait: a request whose headers are not complete within
// HTTP_HEADER_MS, or pass HTTP_HEADER_BYTES or HTTP_HEADER_LINES, is ended
// there, so slow or endless clients never take a worker. A request with its
// headers complete has its body (at most HTTP_BODY_MAX bytes) read there too,
// due within HTTP_BODY_MS, and then goes to the least busy of HTTP_WORKERS
// workers, which runs it through the library from what was read (a worker
// never waits for a client's bytes), sends its answer within HTTP_ANSWER_MS
// and hands the connection back for the next request. One address has at
// most HTTP_WORKERS_PER_ADDRESS requests with the workers at once; its
// further requests wait, complete, until one comes back. At most
// HTTP_CONNECTIONS connections are open, HTTP_PER_ADDRESS of them from one
// address; beyond the first the rest wait in the kernel's backlog, beyond
// the second a connection is closed at once. An accept that fails for want
// of descriptors or memory stops accepting for a while (HTTP_ACCEPT_PAUSE_MS,
// doubled to HTTP_ACCEPT_PAUSE_MAX_MS) instead of trying again at once.
// Ranges are ignored: every answer is whole.
//
// Handlers take a snapshot in a job on the world's owner (status_take*) and
// write their answer from it on their own thread: the loop never formats or
// talks to a socket for them.
#include "server/http.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metrics.h"
#include "core/output.h"
#include "core/worker.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/wake.h"
#include "server/history.h"
#include "server/metrics_text.h"
#include "server/status.h"
#include "server/web.h"

namespace {

constexpr int HTTP_WORKERS = 8;                 // requests answered at once
constexpr std::size_t HTTP_CONNECTIONS = 512;   // connections open at once
constexpr int HTTP_PER_ADDRESS = 8;             // of them from one address
constexpr int HTTP_WORKERS_PER_ADDRESS = 2;     // requests of one address with the workers at once
constexpr int HTTP_ACCEPT_PAUSE_MS = 50;        // after an accept that failed, doubled each time
constexpr int HTTP_ACCEPT_PAUSE_MAX_MS = 1000;
constexpr std::size_t HTTP_HEADER_BYTES = 8192;  // request line and headers, in all
constexpr int HTTP_HEADER_LINES = 100;           // request line and headers
constexpr int HTTP_HEADER_MS = 5000;    // for a request's headers (an idle keep-alive included)
constexpr int HTTP_BODY_MS = 5000;      // for its body, once the headers are in
constexpr int HTTP_ANSWER_MS = 30000;   // for its answer to leave
constexpr u32 HTTP_KEEPALIVE = 1000;    // requests on one connection
constexpr std::size_t HTTP_BODY_MAX = 1024;   // bytes of a request body (none is used)
constexpr std::size_t MAP_CELLS_MAX = std::size_t(1) << 22;  // larger grids are not sent
constexpr u32 MAPS_PAGE_MAX = 1000;     // maps in one page of /api/maps

using steady = std::chrono::steady_clock;

void refused(metrics_httpRefusal why) { metrics.httpRefused[why].fetch_add(1, std::memory_order_relaxed); }

int msUntil(steady::time_point t)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - steady::now()).count();
    return ms <= 0 ? 0 : ms > 60000 ? 60000 : int(ms);
}

// One client connection, owned by the reading thread or by one worker.
struct connection {
    int fd = -1;
    std::string peer;          // its address
    std::string in;            // received, from `taken` on not yet read by the library
    std::size_t taken = 0;
    steady::time_point deadline;  // for the headers, then the body, of the request being read
    std::size_t scanAt = 0, lineStart = 0;  // how far headersDone has looked
    int lines = 0;
    std::size_t bodyEnd = 0;   // with `headersIn`: where the request's body ends in `in`
    bool headersIn = false;    // its headers are complete; its body is being read
    bool complete = false;     // headers and body are in: it waits for a worker of its address
    u32 requests = 0;
    int workerIndex = -1;
    bool keep = false;         // set by the worker: the connection serves on
};

// Scans what came since the last call for the empty line that ends the
// headers of the request at `taken`. Returns 1 once they are complete (the
// library may read them), 0 while they are not, -1 when they are over a limit.
int headersDone(connection& c)
{
    const std::string& s = c.in;
    for (; c.scanAt < s.size(); ++c.scanAt) {
        if (c.scanAt - c.taken >= HTTP_HEADER_BYTES)
            return -1;
        if (s[c.scanAt] != '\n')
            continue;
        if (++c.lines > HTTP_HEADER_LINES)
            return -1;
        const std::size_t len = c.scanAt - c.lineStart;
        c.lineStart = c.scanAt + 1;
        if (len == 0 || (len == 1 && s[c.scanAt - 1] == '\r')) {
            ++c.scanAt;
            return 1;
        }
    }
    return 0;
}

// What the headers of the request at `taken` (complete, up to `scanAt`) say
// of its body: 0 with its length set, or the status that refuses it (a
// length over HTTP_BODY_MAX or not a number; a transfer coding, whose end
// only the coding tells: no request here has a body).
const char* bodyOf(const connection& c, std::size_t& length)
{
    length = 0;
    const std::string& s = c.in;
    std::size_t at = s.find('\n', c.taken);  // the request line
    bool seen = false;
    while (at != std::string::npos && at + 1 < c.scanAt) {
        const std::size_t start = at + 1;
        at = s.find('\n', start);
        const std::size_t colon = s.find(':', start);
        if (colon == std::string::npos || colon > at)
            continue;
        std::string name = s.substr(start, colon - start);
        for (char& ch : name)
            ch = char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        std::size_t v = colon + 1;
        while (v < at && (s[v] == ' ' || s[v] == '\t'))
            ++v;
        std::size_t end = at;
        while (end > v && (s[end - 1] == '\r' || s[end - 1] == ' ' || s[end - 1] == '\t'))
            --end;
        if (name == "transfer-encoding")
            return "411 Length Required";
        if (name != "content-length")
            continue;
        if (end == v || end - v > 9 || seen)
            return "400 Bad Request";
        for (std::size_t i = v; i < end; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return "400 Bad Request";
            length = length * 10 + std::size_t(s[i] - '0');
        }
        seen = true;
    }
    return length > HTTP_BODY_MAX ? "413 Payload Too Large" : nullptr;
}

// The library's view of a connection: the bytes the reading thread has
// received, the request's headers and body whole; then the socket for the
// answer, each wait bounded by the answer's deadline.
struct connectionStream : httplib::Stream {
    connection& c;
    steady::time_point answerDeadline;
    explicit connectionStream(connection& conn)
        : c(conn), answerDeadline(steady::now() + std::chrono::milliseconds(HTTP_ANSWER_MS))
    {
    }
    bool wait(bool write, steady::time_point until) const
    {
        for (;;) {
            sys_pollItem item{c.fd, write, false, false, write};
            int n = sys_tcpPoll(&item, 1, msUntil(until));
            if (n > 0)
                return write ? item.writable : item.readable;
            if (n < 0 || steady::now() >= until)
                return false;
        }
    }
    bool is_readable() const override { return c.taken < c.in.size(); }
    bool is_writable() const override { return wait(true, answerDeadline); }
    // Only what the reading thread has read: past it, the end of the stream.
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t n = std::min(size, c.in.size() - c.taken);
        std::memcpy(ptr, c.in.data() + c.taken, n);
        c.taken += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            long n = sys_tcpSend(c.fd, ptr + sent, size - sent);
            if (n < 0)
                return -1;
            sent += std::size_t(n);
            if (n == 0 && !wait(true, answerDeadline))
                return -1;
        }
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = c.peer;
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return socket_t(c.fd); }
};

// The library's request handling, one request at a time on a stream of ours.
struct endpoint : httplib::Server {
    // Answers the request at the start of the stream; true when the
    // connection may serve the next one.
    bool serveOne(connectionStream& strm, bool lastOnConnection)
    {
        bool closed = false;
        const bool ok = process_request(strm, lastOnConnection, closed, [](httplib::Request& req) {
            req.ranges.clear();  // whole answers only: a list of ranges could multiply one
        });
        return ok && !closed && !lastOnConnection;
    }
    // The library takes an answer of a content provider to be cut short
    // while it has no listening socket.
    void setListening(int fd) { svr_sock_ = socket_t(fd); }
    // The library keeps function-local statics (the set of request methods,
    // the expressions of a Range header) that the first request to need them
    // builds. Their guard is thread-safe, but its fast path is a plain load
    // inside the library's own code, which ThreadSanitizer does not see: a
    // worker reading a static that another worker built would be reported as
    // a race. One request run here, before any worker thread exists, builds
    // them all on the starting thread.
    void buildStatics()
    {
        httplib::detail::BufferStream strm;
        const std::string request = "GET /- HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n";
        strm.write(request.data(), request.size());
        bool closed = false;
        process_request(strm, true, closed, nullptr);
    }
};

// Answers are kept for a moment and shared: however many clients ask, the
// snapshot behind an answer is taken at most once per `maxAgeMs`, so the
// loop stays free for the game. A few answers are kept, the oldest replaced.
constexpr std::size_t CACHE_ENTRIES = 32;

struct cached {
    std::string key;
    u64 takenMicros = 0;
    std::shared_ptr<const std::string> body;  // empty string: not found
    std::shared_ptr<std::mutex> building = std::make_shared<std::mutex>();
};
std::mutex cacheLock;
std::vector<cached> cache;

std::shared_ptr<const std::string> answer(const std::string& key, u32 maxAgeMs, const std::function<std::string()>& make)
{
    std::shared_ptr<std::mutex> building;
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        auto it = std::find_if(cache.begin(), cache.end(), [&](const cached& c) { return c.key == key; });
        if (it == cache.end()) {
            if (cache.size() == CACHE_ENTRIES)
                cache.erase(std::min_element(cache.begin(), cache.end(), [](const cached& a, const cached& b) {
                    return a.takenMicros < b.takenMicros;
                }));
            cache.emplace_back();
            cache.back().key = key;
            it = cache.end() - 1;
        }
        if (it->body && sys_micros() - it->takenMicros < u64(maxAgeMs) * 1000)
            return it->body;
        building = it->building;
    }
    // One client makes the answer; the others asking meanwhile wait for it.
    std::lock_guard<std::mutex> one(*building);
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        for (const cached& c : cache)
            if (c.key == key && c.body && sys_micros() - c.takenMicros < u64(maxAgeMs) * 1000)
                return c.body;
    }
    auto body = std::make_shared<const std::string>(make());
    std::lock_guard<std::mutex> lock(cacheLock);
    for (cached& c : cache)
        if (c.key == key) {
            c.body = body;
            c.takenMicros = sys_micros();
        }
    return body;
}

const char* contentTypeOf(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    if (dot && std::strcmp(dot, ".html") == 0)
        return "text/html; charset=utf-8";
    if (dot && std::strcmp(dot, ".css") == 0)
        return "text/css; charset=utf-8";
    if (dot && std::strcmp(dot, ".js") == 0)
        return "text/javascript; charset=utf-8";
    if (dot && std::strcmp(dot, ".svg") == 0)
        return "image/svg+xml";
    return "application/octet-stream";
}

void serveAsset(const char* name, httplib::Response& res)
{
    for (std::size_t i = 0; i < web_assetCount; ++i) {
        if (std::strcmp(web_assets[i].name, name) != 0)
            continue;
        res.set_content(reinterpret_cast<const char*>(web_assets[i].data), web_assets[i].size, contentTypeOf(name));
        return;
    }
    res.status = 404;
}

// A decimal number of the path below 2^32; false otherwise.
bool numberOf(const std::string& s, u32& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + u64(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    out = u32(v);
    return true;
}

void json(httplib::Response& res, const std::shared_ptr<const std::string>& body)
{
    if (body->empty()) {
        res.status = 404;
        res.set_content("{\"error\":\"not found\"}", "application/json");
        return;
    }
    // The body is shared with the cache; it lives until the answer is sent.
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                             });
}

// How old an answer may be, in ms: the live view asks about every 150 ms.
constexpr u32 AGE_LIVE = 100;
constexpr u32 AGE_STATUS = 250;
constexpr u32 AGE_PLAYERS = 500;
constexpr u32 AGE_METRICS = 250;
constexpr u32 AGE_HISTORY = 1000;  // a sample comes every 10 s

// A refusal's body: JSON under /api, as its other answers, text elsewhere.
void refusalBody(const httplib::Request& req, httplib::Response& res, const char* what)
{
    if (req.path.rfind("/api/", 0) == 0 || req.path == "/api")
        res.set_content(std::string("{\"error\":\"") + what + "\"}", "application/json");
    else
        res.set_content(std::string(what) + "\n", "text/plain; charset=utf-8");
}

// Everything is read-only: other methods than GET and HEAD get 405 with the
// methods there are, once their body is in (a body still holds a worker for
// at most its deadline, as before).
void refuseWrites(httplib::Server& s)
{
    const auto refuse = [](const httplib::Request& req, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        refusalBody(req, res, "method not allowed");
    };
    s.Post(".*", refuse);
    s.Put(".*", refuse);
    s.Patch(".*", refuse);
    s.Delete(".*", refuse);
    s.Options(".*", refuse);
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 404 || !res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        refusalBody(req, res, "not found");
        return httplib::Server::HandlerResponse::Handled;
    }));
}

void routes(httplib::Server& s)
{
    refuseWrites(s);
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { serveAsset("index.html", res); });
    s.Get(R"(/(app\.js|style\.css|favicon\.svg))",
          [](const httplib::Request& req, httplib::Response& res) { serveAsset(req.matches[1].str().c_str(), res); });
    s.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        auto body = answer("metrics", AGE_METRICS, [] { return metrics_format(status_takeGauges()); });
        res.set_content(*body, "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
        json(res, answer("status", AGE_STATUS, [] {
                 status_server snap;
                 status_takeServer(snap);
                 return status_serverJson(snap);
             }));
    });
    s.Get("/api/history", [](const httplib::Request&, httplib::Response& res) {
        json(res, answer("history", AGE_HISTORY, [] { return history_json(); }));
    });
    // The maps a page at a time: /api/maps?from=N&count=M (at most MAPS_PAGE_MAX).
    s.Get("/api/maps", [](const httplib::Request& req, httplib::Response& res) {
        u32 from = 0, count = 100;
        if ((req.has_param("from") && !numberOf(req.get_param_value("from"), from)) ||
            (req.has_param("count") && !numberOf(req.get_param_value("count"), count)))
            return json(res, std::make_shared<const std::string>());
        count = std::min(count, MAPS_PAGE_MAX);
        const std::string key = "maps:" + std::to_string(from) + ":" + std::to_string(count);
        json(res, answer(key, AGE_STATUS, [from, count] {
                 thread_local std::vector<status_mapSummary> maps;  // keeps its capacity
                 const u32 total = status_takeMaps(from, count, maps);
                 return status_mapsJson(total, from, maps);
             }));
    });
    s.Get(R"(/api/map/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        u32 map;
        if (!numberOf(req.matches[1], map))
            return json(res, std::make_shared<const std::string>());
        // Maps never change: kept as long as the cache has room.
        json(res, answer(req.path, 0xFFFFFFFFu / 1000, [map] { return status_mapJson(map, MAP_CELLS_MAX); }));
    });
    s.Get(R"(/api/map/(\d+)/players)", [](const httplib::Request& req, httplib::Response& res) {
        u32 map;
        if (!numberOf(req.matches[1], map))
            return json(res, std::make_shared<const std::string>());
        json(res, answer(req.path, AGE_PLAYERS, [map] {
                 thread_local std::vector<status_player> players;  // keeps its capacity: no allocation on the loop
                 u32 frequencies;
                 return status_takePlayers(map, players, frequencies) ? status_playersJson(map, frequencies, players)
                                                                       : std::string();
             }));
    });
    s.Get(R"(/api/map/(\d+)/frequency/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        u32 map, position;
        if (!numberOf(req.matches[1], map) || !numberOf(req.matches[2], position))
            return json(res, std::make_shared<const std::string>());
        json(res, answer(req.path, AGE_LIVE, [map, position] {
                 thread_local status_frequency f;
                 return status_takeFrequency(map, position, f) ? status_frequencyJson(f) : std::string();
             }));
    });
}


// The endpoint's state. Made once and never freed: a worker left running by
// a stop that timed out may still use it.
struct endpointState {
    endpoint server;
    int listenFd = -1;
    int wake = -1;
    u16 port = 0;
    std::string host;
    std::atomic<bool> stopping{false};
    worker reader;
    std::array<worker, HTTP_WORKERS> workers;
    std::array<int, HTTP_WORKERS> assigned{};  // requests posted to each, not yet back (reading thread)

    std::mutex backLock;
    std::vector<std::unique_ptr<connection>> back;  // handed back by the workers
};
endpointState* ep = nullptr;

void closeConnection(std::unique_ptr<connection>& c, std::unordered_map<std::string, int>& perAddress)
{
    sys_tcpClose(c->fd);
    if (--perAddress[c->peer] <= 0)
        perAddress.erase(c->peer);
    c.reset();
}

// Runs on a worker: one request, then the connection goes back.
void serveRequest(std::unique_ptr<connection> c)
{
    c->keep = false;
    if (!ep->stopping.load()) {
        connectionStream strm(*c);
        c->keep = ep->server.serveOne(strm, ++c->requests >= HTTP_KEEPALIVE);
    }
    std::lock_guard<std::mutex> lock(ep->backLock);
    ep->back.push_back(std::move(c));
    sys_wakeSignal(ep->wake);
}

// A request whose headers are complete goes to the least busy worker.
void dispatch(std::unique_ptr<connection> c)
{
    int best = 0;
    for (int i = 1; i < HTTP_WORKERS; ++i)
        if (ep->assigned[std::size_t(i)] < ep->assigned[std::size_t(best)])
            best = i;
    ++ep->assigned[std::size_t(best)];
    c->workerIndex = best;
    connection* raw = c.release();
    if (!worker_post(ep->workers[std::size_t(best)], [raw] { serveRequest(std::unique_ptr<connection>(raw)); }))
        delete raw;  // stopping: the process or the test is ending
}

// A connection refused for what its request did: a short answer if the
// socket takes it at once, then closed.
void refuse(std::unique_ptr<connection>& c, const char* status, std::unordered_map<std::string, int>& perAddress)
{
    const std::string answer = std::string("HTTP/1.1 ") + status +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sys_tcpSend(c->fd, answer.data(), answer.size());
    closeConnection(c, perAddress);
}

// The reading thread's own state.
struct readerState {
    std::vector<std::unique_ptr<connection>> reading;  // reading a request, or one waiting for a worker
    std::unordered_map<std::string, int> perAddress;   // connections open, by address
    std::unordered_map<std::string, int> busy;         // requests with the workers, by address
    std::size_t open = 0;                              // connections reading or with a worker
    steady::time_point acceptAgain;                    // accepting paused until then
    int acceptPauseMs = 0;                             // the last pause; 0 after an accept that worked
    steady::time_point acceptWarned;
    bool warnedOnce = false;
};

void closeOpen(readerState& r, std::unique_ptr<connection>& c)
{
    --r.open;
    closeConnection(c, r.perAddress);
}

void refuseOpen(readerState& r, std::unique_ptr<connection>& c, const char* status)
{
    --r.open;
    refuse(c, status, r.perAddress);
}

// Takes back the connections the workers are done with: closed, or reading
// their next request.
void takeBack(readerState& r)
{
    std::vector<std::unique_ptr<connection>> returned;
    {
        std::lock_guard<std::mutex> lock(ep->backLock);
        returned.swap(ep->back);
    }
    for (auto& c : returned) {
        --ep->assigned[std::size_t(c->workerIndex)];
        if (--r.busy[c->peer] <= 0)
            r.busy.erase(c->peer);
        if (!c->keep) {
            closeOpen(r, c);
            continue;
        }
        c->in.erase(0, std::max(c->taken, c->bodyEnd));  // a body the library left unread too
        c->taken = c->scanAt = c->lineStart = c->bodyEnd = 0;
        c->lines = 0;
        c->headersIn = c->complete = false;
        c->deadline = steady::now() + std::chrono::milliseconds(HTTP_HEADER_MS);
        r.reading.push_back(std::move(c));  // a request already waiting is seen below
    }
}

// One connection's turn: its bytes, its headers and body, its deadline, and
// a worker once the request is in and its address has one free.
void step(readerState& r, std::unique_ptr<connection>& c, bool readable, steady::time_point now)
{
    if (readable && !c->complete) {
        char buffer[4096];
        long n = sys_tcpRecv(c->fd, buffer, sizeof buffer);
        if (n == 0)
            return closeOpen(r, c);
        if (n > 0)
            c->in.append(buffer, std::size_t(n));
    }
    if (!c->headersIn) {
        const int done = headersDone(*c);
        if (done < 0) {
            refused(HTTP_HEADERS_TOO_LARGE);
            return refuseOpen(r, c, "431 Request Header Fields Too Large");
        }
        if (done > 0) {
            std::size_t length;
            if (const char* status = bodyOf(*c, length))
                return refuseOpen(r, c, status);
            c->headersIn = true;
            c->bodyEnd = c->scanAt + length;
            c->deadline = now + std::chrono::milliseconds(HTTP_BODY_MS);
        }
    }
    if (c->headersIn && c->in.size() >= c->bodyEnd)
        c->complete = true;
    if (c->complete) {
        int& held = r.busy[c->peer];
        if (held < HTTP_WORKERS_PER_ADDRESS) {
            ++held;
            dispatch(std::move(c));
        }
        return;
    }
    if (now < c->deadline)
        return;
    if (c->in.size() > c->taken) {  // a request begun and not finished in time
        refused(HTTP_TOO_SLOW);
        return refuseOpen(r, c, "408 Request Timeout");
    }
    closeOpen(r, c);  // an idle keep-alive
}

// New connections, as many as are waiting and may be open. An accept that
// fails for the system's want (descriptors, memory) pauses accepting, each
// time twice as long, and says so at most once a minute.
void acceptAll(readerState& r, steady::time_point now)
{
    while (r.open < HTTP_CONNECTIONS) {
        std::string peer, reason;
        const int fd = sys_tcpAccept(ep->listenFd, peer, &reason);
        if (fd == -1)
            return;
        if (fd < 0) {
            r.acceptPauseMs = std::min(HTTP_ACCEPT_PAUSE_MAX_MS, r.acceptPauseMs ? r.acceptPauseMs * 2 : HTTP_ACCEPT_PAUSE_MS);
            r.acceptAgain = now + std::chrono::milliseconds(r.acceptPauseMs);
            if (!r.warnedOnce || now - r.acceptWarned >= std::chrono::minutes(1)) {
                r.warnedOnce = true;
                r.acceptWarned = now;
                sys_printError("Http:Warning - Could not accept a connection: %s; accepting paused for up to %d ms at "
                               "a time\n",
                               reason.c_str(), HTTP_ACCEPT_PAUSE_MAX_MS);
            }
            return;
        }
        r.acceptPauseMs = 0;
        if (r.perAddress[peer] >= HTTP_PER_ADDRESS) {
            refused(HTTP_ADDRESS_FULL);
            sys_tcpClose(fd);
            continue;
        }
        ++r.perAddress[peer];
        ++r.open;
        auto c = std::make_unique<connection>();
        c->fd = fd;
        c->peer = peer;
        c->deadline = now + std::chrono::milliseconds(HTTP_HEADER_MS);
        r.reading.push_back(std::move(c));
    }
}

// The reading thread: accepts, reads requests, hands them out and takes
// connections back, until the endpoint stops.
void readLoop()
{
    readerState r;
    std::vector<sys_pollItem> items;
    while (!ep->stopping.load()) {
        items.clear();
        items.push_back({ep->wake, false, false, false});
        steady::time_point next = steady::now() + std::chrono::seconds(60);
        const bool paused = steady::now() < r.acceptAgain;
        const bool accepting = r.open < HTTP_CONNECTIONS && !paused;
        if (paused)
            next = r.acceptAgain;
        items.push_back({accepting ? ep->listenFd : -1, false, false, false});
        for (const auto& c : r.reading) {
            // One waiting for a worker is not read further, and has no deadline.
            items.push_back({c->complete ? -1 : c->fd, false, false, false});
            if (!c->complete)
                next = std::min(next, c->deadline);
        }
        if (sys_tcpPoll(items.data(), items.size(), msUntil(next)) < 0)
            break;
        if (items[0].readable) {
            sys_tcpWakeDrain(ep->wake);
            takeBack(r);
        }
        const steady::time_point now = steady::now();
        for (std::size_t i = 0; i < r.reading.size(); ++i) {
            const std::size_t item = i + 2;
            step(r, r.reading[i], item < items.size() && items[item].readable, now);
        }
        r.reading.erase(std::remove(r.reading.begin(), r.reading.end(), nullptr), r.reading.end());
        if (accepting && items[1].readable)
            acceptAll(r, now);
    }
    for (auto& c : r.reading)
        closeConnection(c, r.perAddress);
}

}  // namespace

bool http_available() { return true; }

bool http_open(const std::string& host, u16 port)
{
    if (!http_isLoopback(host))
        sys_printError("Http:Warning - %s is not a loopback address: anyone who can reach it sees the players' "
                       "names and positions\n",
                       host.c_str());
    if (!ep) {
        ep = new endpointState;
        httplib::Server& s = ep->server;
        s.set_payload_max_length(HTTP_BODY_MAX);
        s.set_default_headers({{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}});
        routes(s);
        ep->server.buildStatics();
    }
    std::string reason;
    u16 bound = 0;
    const int fd = sys_tcpListen(host, port, bound, reason);
    if (fd < 0) {
        sys_printError("Http:Error - Could not listen on %s%s%s:%u: %s\n",
                       host.find(':') != std::string::npos ? "[" : "", host.c_str(),
                       host.find(':') != std::string::npos ? "]" : "", unsigned(port), reason.c_str());
        return false;
    }
    ep->listenFd = fd;
    ep->server.setListening(fd);
    ep->port = bound;
    ep->host = host;
    return true;
}

void http_serve()
{
    if (!ep || ep->listenFd < 0)
        return;
    ep->stopping = false;
    ep->wake = sys_wakeOpen();
    for (std::size_t i = 0; i < ep->workers.size(); ++i)
        worker_start(ep->workers[i], "http-worker");
    worker_start(ep->reader, "http");
    worker_post(ep->reader, readLoop);
    const std::string& host = ep->host;
    sys_printError("tarnwick-server: serving the status page on http://%s%s%s:%u/\n",
                   host.find(':') != std::string::npos ? "[" : "", host.c_str(),
                   host.find(':') != std::string::npos ? "]" : "", unsigned(ep->port));
}

bool http_start(const std::string& host, u16 port)
{
    if (!http_open(host, port))
        return false;
    http_serve();
    return true;
}

void http_stop()
{
    if (!ep || ep->listenFd < 0)
        return;
    ep->stopping = true;
    sys_wakeSignal(ep->wake);
    // Bounded: a thread still stuck in a socket's wait is left to end alone.
    worker_stop(ep->reader, 2000);
    for (worker& w : ep->workers)
        worker_stop(w, 2000);
    sys_tcpClose(ep->listenFd);
    ep->listenFd = -1;
    ep->server.setListening(-1);
    ep->port = 0;
}

u16 http_port() { return ep ? ep->port : 0; }
