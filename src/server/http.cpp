// The HTTP endpoint on Debian's cpp-httplib. One thread accepts connections
// and hands each to a small pool of workers; while the pool and its queue
// are full, the accept thread waits, so further connections wait in the
// kernel's listen backlog instead of taking memory or threads. Every socket
// has read and write time-outs, and requests carry no body.
//
// Handlers take a snapshot under `cs` (status_take*) and write their answer
// from it after `cs` is released: no worker holds `cs` while it formats or
// talks to a socket.
#include "server/http.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/output.h"
#include "platform/clock.h"
#include "server/metrics_text.h"
#include "server/status.h"
#include "server/web.h"

namespace {

constexpr int HTTP_WORKERS = 8;             // connections served at once
constexpr std::size_t HTTP_QUEUE = 16;      // accepted connections waiting for a worker
constexpr time_t HTTP_TIMEOUT = 5;          // seconds for a read, a write, an idle keep-alive
constexpr std::size_t HTTP_KEEPALIVE = 1000;  // requests on one connection
constexpr std::size_t HTTP_BODY_MAX = 1024;   // bytes of a request body (none is used)
constexpr std::size_t MAP_CELLS_MAX = std::size_t(1) << 22;  // larger grids are not sent

// The workers. enqueue() waits while the queue is full.
struct workerPool : httplib::TaskQueue {
    std::mutex m;
    std::condition_variable work, room;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    bool stopping = false;

    workerPool()
    {
        for (int i = 0; i < HTTP_WORKERS; ++i)
            threads.emplace_back([this] { serve(); });
    }
    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> lock(m);
        room.wait(lock, [this] { return stopping || queue.size() < HTTP_QUEUE; });
        queue.push_back(std::move(fn));
        work.notify_one();
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        work.notify_all();
        room.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
    void serve()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m);
                work.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty())
                    return;  // stopping, and every accepted connection served
                fn = std::move(queue.front());
                queue.pop_front();
            }
            room.notify_one();
            fn();
        }
    }
};

// Answers are kept for a moment and shared: however many clients ask, the
// snapshot behind an answer is taken at most once per `maxAgeMs`, so `cs`
// stays free for the game. A few answers are kept, the oldest replaced.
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

std::unique_ptr<httplib::Server> server;
std::thread listener;
int boundPort = 0;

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

void routes(httplib::Server& s)
{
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
                 thread_local std::vector<status_player> players;  // keeps its capacity: no allocation under cs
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

}  // namespace

bool http_available() { return true; }

bool http_start(const std::string& host, u16 port)
{
    if (!http_isLoopback(host))
        sys_printError("Http:Warning - %s is not a loopback address: anyone who can reach it sees the players' "
                       "names and positions\n",
                       host.c_str());
    server = std::make_unique<httplib::Server>();
    httplib::Server& s = *server;
    s.new_task_queue = [] { return new workerPool; };
    s.set_read_timeout(HTTP_TIMEOUT, 0);
    s.set_write_timeout(HTTP_TIMEOUT, 0);
    s.set_keep_alive_timeout(HTTP_TIMEOUT);
    s.set_keep_alive_max_count(HTTP_KEEPALIVE);
    s.set_payload_max_length(HTTP_BODY_MAX);
    s.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}});
    routes(s);
    const int bound = port ? (s.bind_to_port(host, port) ? port : -1) : s.bind_to_any_port(host);
    if (bound <= 0) {
        sys_printError("Http:Error - Could not listen on %s:%u\n", host.c_str(), unsigned(port));
        server.reset();
        return false;
    }
    boundPort = bound;
    listener = std::thread([] { server->listen_after_bind(); });
    // Running before anyone may stop it: a stop that came first would be lost.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sys_printError("Http: serving the status page on http://%s%s%s:%u/\n",
                   host.find(':') != std::string::npos ? "[" : "", host.c_str(),
                   host.find(':') != std::string::npos ? "]" : "", unsigned(bound));
    return true;
}

void http_stop()
{
    if (!server)
        return;
    server->stop();
    if (listener.joinable())
        listener.join();
    server.reset();
    boundPort = 0;
}

u16 http_port() { return u16(boundPort); }
