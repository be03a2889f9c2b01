// An agent simulator for comm-serd, on the daemon's own protocol code. `tak-agent-sim --help`
// prints every command and option (kUsage below).
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "agent/TakLoadEngine.h"
#include "agent/TakProcessFigures.h"
#include "agent/TakReportFigures.h"
#include "common/TakCommandLine.h"

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;

using TakReportFigures::fixed;
using TakReportFigures::percentile;

namespace {

// Set by the SIGINT and SIGTERM handlers installed in main, and polled by serve between receives.
std::atomic<bool> g_stop{false};

// Command-line settings, with the defaults kUsage lists. main fills them, and each command reads
// only the ones it uses.
struct Options {
    std::string host = "127.0.0.1";
    int port = 7300;
    std::string serverKeyHex;
    std::string command;
    std::string mac = "00:11:22:33:44:55";
    std::string hostName = "sim-host";
    int cpu = 10;
    // 8 << 30 bytes is 8 GiB and 2 << 30 is 2 GiB, the memory defaults kUsage gives.
    uint64_t memTotal = 8ull << 30, memFree = 2ull << 30;
    uint64_t diskTotal = 100, diskFree = 25;
    std::string policyError;
    int seconds = 0;
    int agents = 100;
    double rate = 100;
    int threads = 0;  // 0: the hardware threads
    // 0 means no daemon is measured; main only accepts values of 1 or more.
    int daemonPid = 0;
    bool reconnect = false;
    // 0 means no progress lines are printed.
    int reportEvery = 0;
    std::string readyFile;
    std::string macPrefix = "sim-";
    int timeout = 60;
    int lines = 100;
    // upload sends three security-audit records for 500, and system-log lines for any other type.
    int type = 4;
    int uploads = 0;
    int requests = 0;
    int requestBytes = 256;
    int requestWindow = 8;
    std::string hex;
};

const char* const kUsage =
    "usage: tak-agent-sim [--host H] [--port P] [--server-key HEXFILE] [options] COMMAND\n"
    "A simulated agent (or many) for comm-serd, on the daemon's own protocol code.\n"
    "\n"
    "commands:\n"
    "  run      one agent: key exchange, device registration with --mac, then it stays\n"
    "           connected and answers host queries (--cpu, --mem, --disk) and policy pushes\n"
    "           (--policy-error) until --seconds pass (0: until SIGINT or SIGTERM);\n"
    "           exit status 1 when the server closes the connection\n"
    "  upload   one agent registers and uploads --lines system-log lines of --type\n"
    "           (--type 500: three security-audit records), then waits for the answer\n"
    "  load     --agents agents on --threads threads (many agents per thread) connect at\n"
    "           --rate per second; each exchanges keys, registers (MAC --mac-prefix NNNNNN),\n"
    "           makes --uploads uploads and then stays connected, answering host queries and\n"
    "           policy pushes like run; prints \"all registered\" when all have, holds them\n"
    "           --seconds (0: until SIGINT or SIGTERM) and prints a report, one \"key: value\"\n"
    "           a line: registration times (p50, p90, p99, max), CPU per agent, the daemon's\n"
    "           CPU and memory (--daemon-pid), policy pushes; exit status 1 when not every\n"
    "           agent registered\n"
    "  raw      connects, sends the bytes of --hex as they are and prints the frames that\n"
    "           come back\n"
    "\n"
    "connection:\n"
    "  --host H               the daemon's address, numeric (default 127.0.0.1)\n"
    "  --port P               its agent port, [IPInfo] PORT (default 7300)\n"
    "  --server-key HEXFILE   check the key offer against this public key (scert-pub.hex);\n"
    "                         without it the offer's signature is not checked\n"
    "agent:\n"
    "  --mac M                MAC address reported at registration (default 00:11:22:33:44:55)\n"
    "  --host-name N          host name reported at registration (default sim-host)\n"
    "  --cpu PERCENT          CPU use answered to host queries (default 10)\n"
    "  --mem TOTAL:FREE       memory in bytes answered to host queries (default 8 GiB:2 GiB)\n"
    "  --disk TOTAL:FREE      disk answered to host queries (default 100:25)\n"
    "  --policy-error TEXT    answer every policy push with this error\n"
    "  --seconds S            run: how long to stay; load: how long to hold the agents once\n"
    "                         all have registered or failed (default 0: until SIGINT or\n"
    "                         SIGTERM; load ends at once when every agent failed)\n"
    "uploads and load:\n"
    "  --type T               upload type: a system-log type, or 500 for security audit\n"
    "                         (default 4)\n"
    "  --lines N              system-log lines per upload (default 100)\n"
    "  --agents N             load: number of agents (default 100)\n"
    "  --rate R               load: connection starts per second, 0: all at once (default 100)\n"
    "  --threads T            load: threads, each with its share of the agents (default: the\n"
    "                         hardware threads)\n"
    "  --uploads K            load: uploads per agent after registering, each waiting for its\n"
    "                         answer (default 0)\n"
    "  --requests K           load: after the uploads, requests per agent that the daemon\n"
    "                         only acknowledges with a receipt (default 0)\n"
    "  --request-bytes B      load: command data per request (default 256)\n"
    "  --request-window W     load: requests awaiting their receipt at a time (default 8)\n"
    "  --mac-prefix P         load: MAC addresses P000000, P000001, ... (default sim-)\n"
    "  --timeout S            load: seconds an attempt may take from connecting to the\n"
    "                         registration receipt (default 60)\n"
    "  --reconnect            load: an agent whose connection is closed or refused connects\n"
    "                         and registers again after a short random back-off; the report\n"
    "                         gives the time until all were registered again\n"
    "  --daemon-pid PID       load: report the daemon's CPU time and memory (from /proc)\n"
    "  --report-every S       load: print a progress line every S seconds (default 0: none)\n"
    "  --ready-file PATH      load: write the \"all registered\" line (or \"not all\n"
    "                         registered\") to PATH once every agent has registered or failed\n"
    "raw:\n"
    "  --hex BYTES            the bytes to send, in hexadecimal\n"
    "\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n";

// "TOTAL:FREE", both plain decimal numbers.
bool parseSplit(const std::string& s, uint64_t& a, uint64_t& b) {
    // Splits at the first colon, and each side must be a whole decimal number. For example,
    // "100:25" gives 100 and 25, while "100:", ":25", "1:2:3" and "-1:2" fail. a may already be
    // written when b fails.
    auto const colon = s.find(':');
    if (colon == std::string::npos) return false;
    auto whole = [](const std::string& text, uint64_t& out) {
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    return whole(s.substr(0, colon), a) && whole(s.substr(colon + 1), b);
}

// Requires an even count of hex digits so that main can turn each pair into one byte. An empty
// string passes.
bool isHex(const std::string& s) {
    return s.size() % 2 == 0 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// With --server-key, loads the server's public point so the handshake checks the key offer against
// it; without it, the offer is taken unchecked. Then connects and runs the key exchange, setting
// error at whichever step fails.
bool connectAgent(const Options& o, TakAgentClient& agent, std::string& error) {
    if (!o.serverKeyHex.empty()) {
        TakSm2Key::Point point;
        if (!TakAgentClient::readServerPoint(o.serverKeyHex, point)) {
            error = "cannot read the server's public key from " + o.serverKeyHex;
            return false;
        }
        agent.setServerPoint(point);
    }
    if (!agent.connect(o.host, o.port)) {
        error = "cannot connect to " + o.host + ":" + std::to_string(o.port);
        return false;
    }
    return agent.handshake(&error);
}

// The CPU figure is cast to unsigned; main keeps it at 0 or more.
TakAgentProtocol::HostFigures hostFigures(const Options& o) {
    return {static_cast<unsigned>(o.cpu), o.memTotal, o.memFree, o.diskTotal, o.diskFree};
}

// Answers what the server asks until the connection closes or the time is up.
int serve(const Options& o, TakAgentClient& agent) {
    // end only matters when seconds is above 0. With 0, serve runs until a signal or until the
    // server closes the connection.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    while (!g_stop.load() && (o.seconds == 0 || std::chrono::steady_clock::now() < end)) {
        MessageData m;
        // Waits up to 200 ms for each frame, so the stop flag and the end time are checked again
        // after each wait. A timeout just loops; a closed peer ends run with status 1.
        if (!agent.receive(m, 200)) {
            if (agent.peerClosed()) {
                std::cout << "the server closed the connection" << std::endl;
                return 1;
            }
            continue;
        }
        // Only requests from the server are answered; other frames are skipped.
        if (m.ndatatype() != ComDefine::PackDataReq) continue;
        auto business = TakAgentClient::businessOf(m);
        auto command = business.moduledata().ncommandid();
        if (command == ComDefine::hostInfo_getSystemRes) {
            (void)agent.sendAnswer(m, TakAgentProtocol::hostFiguresData(hostFigures(o)));
            std::cout << "answered a host query" << std::endl;
        } else if (command == ComDefine::policy_notify) {
            Tak::PolicyNotify::BusinessPolicyDown down;
            // Partial parse: the printed id and command come from whatever fields parsed.
            down.ParsePartialFromString(business.moduledata().commanddata());
            std::cout << "policy " << down.nid() << " command "
                      << down.bsdata().moduledata().ncommandid() << ", "
                      << down.bsdata().moduledata().commanddata().size() << " bytes" << std::endl;
            // With --policy-error, every push is answered with that error; otherwise a push is
            // only printed.
            if (!o.policyError.empty()) (void)agent.sendPolicyError(m, down.nid(), o.policyError);
        }
    }
    return 0;
}

double secondsOf(TakLoadEngine::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One "key: value" line of the report.
void line(const std::string& key, const std::string& value) {
    std::printf("%s: %s\n", key.c_str(), value.c_str());
}

// Raises the descriptor limit to its hard limit; says so when the agents do not fit.
rlim_t raiseDescriptorLimit(int agents) {
    // Raises the soft limit to the hard limit, then reads it back, since setrlimit may fail. Each
    // agent is counted as one descriptor, plus 64 for the process: 10000 agents against a limit of
    // 4096 print a warning, but the run still goes on. Returns 0 when the limit cannot be read.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t const needed = static_cast<rlim_t>(agents) + 64;  // and a few for the process
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        std::cerr << "tak-agent-sim: " << agents << " agents need about " << needed
                  << " descriptors, but the limit is " << limit.rlim_cur
                  << " (ulimit -n); the agents beyond it will fail" << std::endl;
    }
    return limit.rlim_cur;
}

// The daemon's and the generator's figures at one moment.
struct Sample {
    // CPU seconds are cumulative for each process, so the report only uses differences between two
    // samples.
    double ownCpu = 0;
    // Empty without --daemon-pid, or when /proc no longer has that process.
    std::optional<double> daemonCpu;
    std::optional<long> daemonRss;
};

Sample sample(const Options& o) {
    Sample s;
    s.ownCpu = TakProcessFigures::ownCpuSeconds();
    if (o.daemonPid > 0) {
        s.daemonCpu = TakProcessFigures::cpuSeconds(o.daemonPid);
        s.daemonRss = TakProcessFigures::statusKiB(o.daemonPid, "VmRSS");
    }
    return s;
}

// Writes PATH.tmp and renames it onto PATH, so a script polling PATH finds either no file or the
// whole line. Without --ready-file, nothing is written.
void writeReadyFile(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::string const temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) std::cerr << "tak-agent-sim: cannot write " << path << ": " << ec.message() << "\n";
}

// Prints the load report, one "key: value" per line: counts, failure reasons, registration
// latencies, then CPU and memory from the samples. before is taken before the engine starts, and
// registered when all agents had registered, which is empty if that never happened. end is taken
// after the engine stopped.
void printReport(const Options& o, const TakLoadEngine& engine, rlim_t descriptors,
                 const Sample& before, const std::optional<Sample>& registered, const Sample& end,
                 double runSeconds) {
    auto const c = engine.counts();
    line("agents", std::to_string(c.agents));
    line("threads", std::to_string(o.threads));
    line("descriptor limit",
         descriptors == RLIM_INFINITY ? "unlimited" : std::to_string(descriptors));
    line("connected", std::to_string(c.connected));
    line("registered", std::to_string(c.registered));
    line("registered now", std::to_string(c.registeredNow));
    line("failed", std::to_string(c.failed));
    line("failed attempts", std::to_string(c.failedAttempts));
    // Only the reasons failureReasons(5) returns.
    for (const auto& [reason, count] : engine.failureReasons(5)) {
        line("failure", reason + " (" + std::to_string(count) + ")");
    }
    line("connections lost", std::to_string(c.lost));
    std::vector<double> ms = engine.registrationMs();
    // percentile needs sorted input, and the maximum is the last element once sorted.
    std::sort(ms.begin(), ms.end());
    line("registration p50 ms", fixed(percentile(ms, 0.50), 2));
    line("registration p90 ms", fixed(percentile(ms, 0.90), 2));
    line("registration p99 ms", fixed(percentile(ms, 0.99), 2));
    line("registration max ms", fixed(ms.empty() ? 0 : ms.back(), 2));
    auto const allAfter = engine.allRegisteredAfter();
    line("all registered after s", allAfter ? fixed(secondsOf(*allAfter), 3) : "never");
    // Reregistration figures are printed only with --reconnect.
    if (o.reconnect) {
        std::vector<double> again = engine.reregistrationMs();
        std::sort(again.begin(), again.end());
        line("reregistrations", std::to_string(c.reregistrations));
        line("reregistration p50 ms", fixed(percentile(again, 0.50), 2));
        line("reregistration p99 ms", fixed(percentile(again, 0.99), 2));
        line("reregistration max ms", fixed(again.empty() ? 0 : again.back(), 2));
        line("all registered again", std::to_string(c.recoveries) + " times");
        auto const outage = engine.lastOutage();
        line("last outage s", outage ? fixed(secondsOf(*outage), 3) : "none");
    }
    line("host queries answered", std::to_string(c.hostQueries));
    line("uploads answered", std::to_string(c.uploadsAnswered));
    line("requests receipted", std::to_string(c.requestsReceipted));
    auto pushes = engine.policyArrivals();
    // Sorted so that front and back are the first and last arrival. The first push is timed from
    // the engine's start.
    std::sort(pushes.begin(), pushes.end());
    line("policy pushes", std::to_string(pushes.size()));
    if (!pushes.empty()) {
        line("policy first push s", fixed(secondsOf(pushes.front() - engine.startedAt()), 3));
        line(
            "policy last push after first ms",
            fixed(std::chrono::duration<double, std::milli>(pushes.back() - pushes.front()).count(),
                  2));
    }
    // The divisor for per-agent figures: the registered agents, or all agents when none
    // registered, so it stays above 0 because main requires at least one agent. For example, 2.5 s
    // of generator CPU over 1000 registered agents prints 2.500 ms per agent.
    double const perAgent = c.registered > 0 ? c.registered : c.agents;
    line("run s", fixed(runSeconds, 3));
    line("generator cpu s", fixed(end.ownCpu - before.ownCpu, 3));
    line("generator cpu per agent ms", fixed(1000 * (end.ownCpu - before.ownCpu) / perAgent, 3));
    if (registered) {
        line("generator cpu to register per agent ms",
             fixed(1000 * (registered->ownCpu - before.ownCpu) / perAgent, 3));
    }
    if (auto const rss = TakProcessFigures::statusKiB(::getpid(), "VmRSS")) {
        line("generator rss kB", std::to_string(*rss));
    }
    if (o.daemonPid <= 0) return;
    line("daemon pid", std::to_string(o.daemonPid));
    // Needs both samples; if the daemon was gone by the end, its CPU prints as "gone".
    if (before.daemonCpu && end.daemonCpu) {
        double const cpu = *end.daemonCpu - *before.daemonCpu;
        line("daemon cpu s", fixed(cpu, 3));
        line("daemon cpu per agent ms", fixed(1000 * cpu / perAgent, 3));
    } else {
        line("daemon cpu s", "gone");
    }
    // Covers only the time from before to the moment all agents had registered, leaving out the
    // holding time.
    if (registered && registered->daemonCpu && before.daemonCpu) {
        line("daemon cpu to register per agent ms",
             fixed(1000 * (*registered->daemonCpu - *before.daemonCpu) / perAgent, 3));
    }
    if (before.daemonRss) line("daemon rss before kB", std::to_string(*before.daemonRss));
    if (registered && registered->daemonRss) {
        line("daemon rss registered kB", std::to_string(*registered->daemonRss));
        // The RSS growth up to all registered, divided by the registered sessions. For example,
        // 50000 kB more over 1000 sessions prints 50.00.
        if (before.daemonRss && c.registered > 0) {
            line("daemon rss per session kB",
                 fixed(
                     static_cast<double>(*registered->daemonRss - *before.daemonRss) / c.registered,
                     2));
        }
    }
    if (end.daemonRss) line("daemon rss end kB", std::to_string(*end.daemonRss));
}

// Runs the load command. Builds TakLoadEngine settings from the options and takes the before
// sample, then drives timers, signals and output from one asio io_context on this thread. Engine
// callbacks post their work onto io, so registered, the timers and the output are handled on io's
// thread. io.run returns when finish stops it: on a signal, after the hold time, or when nothing
// is left to hold. Then the engine is stopped, the end sample is taken and the report is printed.
int runLoad(Options o) {
    // hardware_concurrency may report 0, so at least one thread is used.
    if (o.threads == 0)
        o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::error_code ec;
    // Only numeric addresses are accepted; no name lookup is done.
    auto const address = asio::ip::make_address(o.host, ec);
    if (ec) {
        std::cerr << "tak-agent-sim: --host must be a numeric address, not '" << o.host << "'\n";
        return 1;
    }
    TakLoadEngine::Settings settings;
    settings.agent.server = asio::ip::tcp::endpoint(address, static_cast<uint16_t>(o.port));
    if (!o.serverKeyHex.empty()) {
        TakSm2Key::Point point;
        // Read once into the agent settings instead of by each agent.
        if (!TakAgentProtocol::readServerPoint(o.serverKeyHex, point)) {
            std::cerr << "tak-agent-sim: cannot read the server's public key from "
                      << o.serverKeyHex << "\n";
            return 1;
        }
        settings.agent.serverPoint = point;
    }
    settings.agent.hostName = o.hostName;
    settings.agent.figures = hostFigures(o);
    settings.agent.policyError = o.policyError;
    settings.agent.uploads = o.uploads;
    settings.agent.lines = o.lines;
    settings.agent.type = o.type;
    settings.agent.requests = o.requests;
    settings.agent.requestBytes = o.requestBytes;
    settings.agent.requestWindow = o.requestWindow;
    settings.agent.reconnect = o.reconnect;
    settings.agent.timeout = std::chrono::seconds(o.timeout);
    settings.agents = o.agents;
    settings.rate = o.rate;
    settings.threads = o.threads;
    settings.macPrefix = o.macPrefix;

    // Raised before the engine opens any connection.
    rlim_t const descriptors = raiseDescriptorLimit(o.agents);
    Sample const before = sample(o);
    // A --daemon-pid with no process behind it fails at once, instead of giving a report without
    // daemon figures.
    if (o.daemonPid > 0 && !before.daemonCpu) {
        std::cerr << "tak-agent-sim: no process " << o.daemonPid << " to measure (--daemon-pid)\n";
        return 1;
    }

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer hold(io);
    asio::steady_timer progress(io);
    std::optional<Sample> registered;
    auto const started = std::chrono::steady_clock::now();
    // Every way out of io.run goes through this: a signal, the hold timer, or settling with no
    // agent left.
    auto finish = [&] { io.stop(); };
    // On success the signal stops io; a cancelled wait reports an error and does nothing.
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) finish();
    });

    TakLoadEngine engine(settings);
    // Posted onto io, so the sample that printReport later reads, the file and the line are all
    // written on io's thread.
    engine.onAllRegistered([&](TakLoadEngine::Clock::duration elapsed) {
        asio::post(io, [&, elapsed] {
            registered = sample(o);
            // The file first: a script that saw the line finds the file written.
            writeReadyFile(o.readyFile, "all registered");
            std::cout << "all registered: " << fixed(secondsOf(elapsed), 3) << " s" << std::endl;
        });
    });
    // Runs once every agent has registered or failed. When some failed, writes "not all
    // registered", and ends at once if no agent is connected and none will reconnect. Otherwise,
    // with --seconds, arms the hold timer; with 0, it waits for a signal.
    engine.onSettled([&] {
        asio::post(io, [&] {
            auto const c = engine.counts();
            if (c.registered != c.agents) {
                std::string const text =
                    "not all registered: " + std::to_string(c.failed) + " failed";
                writeReadyFile(o.readyFile, text);
                std::cout << text << std::endl;
                // No agent left to hold: nothing more can happen.
                if (c.registeredNow == 0 && !o.reconnect) {
                    finish();
                    return;
                }
            }
            if (o.seconds > 0) {
                hold.expires_after(std::chrono::seconds(o.seconds));
                hold.async_wait([&](const std::error_code& error) {
                    if (!error) finish();
                });
            }
        });
    });
    // With --reconnect, prints each time all agents are registered again, with how long the outage
    // lasted.
    engine.onAllRegisteredAgain([&](TakLoadEngine::Clock::duration outage) {
        asio::post(io, [&, outage] {
            std::cout << "all registered again: " << fixed(secondsOf(outage), 3) << " s"
                      << std::endl;
        });
    });
    // A std::function so that the handler can call it again to rearm the timer, giving one line
    // every --report-every seconds. A cancelled wait ends the chain.
    std::function<void()> report = [&] {
        progress.expires_after(std::chrono::seconds(o.reportEvery));
        progress.async_wait([&](const std::error_code& error) {
            if (error) return;
            auto const c = engine.counts();
            std::cout << "progress: elapsed_s="
                      << fixed(secondsOf(std::chrono::steady_clock::now() - started), 1)
                      << " connected=" << c.connected << " registered=" << c.registered
                      << " registered_now=" << c.registeredNow << " failed=" << c.failed
                      << " policy_pushes=" << c.policyPushes;
            if (o.daemonPid > 0) {
                auto const rss = TakProcessFigures::statusKiB(o.daemonPid, "VmRSS");
                std::cout << " daemon_rss_kB=" << (rss ? std::to_string(*rss) : "gone");
            }
            std::cout << std::endl;
            report();
        });
    };
    // Only when the interval is above 0; with 0 the timer would rearm with no delay.
    if (o.reportEvery > 0) report();

    // The callbacks are set before start, so an early event finds them in place.
    engine.start();
    io.run();
    // The engine is stopped before the end sample is taken and the counts are read for the report.
    engine.stop();
    Sample const end = sample(o);
    printReport(o, engine, descriptors, before, registered, end,
                secondsOf(std::chrono::steady_clock::now() - started));
    // The report goes through printf while other lines use std::cout, so stdout is flushed before
    // returning.
    std::fflush(stdout);
    // Exit status 1 unless every agent registered at some point, whether or not it is still
    // connected.
    return engine.counts().registered == o.agents ? 0 : 1;
}
}  // namespace

// Parses the options, then dispatches: load goes to runLoad, and raw sends bytes with no key
// exchange. run and upload connect, exchange keys and send device registration with --mac first.
int main(int argc, char** argv) {
    Options o;
    // The upper bound for the open-ended integer options.
    constexpr int kMax = 1 << 30;
    TakCommandLine commandLine("tak-agent-sim", kUsage);
    commandLine.text("--host", &o.host)
        .integer("--port", &o.port, 1, 65535)
        .text("--server-key", &o.serverKeyHex)
        .text("--mac", &o.mac)
        .text("--host-name", &o.hostName)
        .integer("--cpu", &o.cpu, 0, kMax)
        .option("--mem", "TOTAL:FREE",
                [&o](const std::string& v) { return parseSplit(v, o.memTotal, o.memFree); })
        .option("--disk", "TOTAL:FREE",
                [&o](const std::string& v) { return parseSplit(v, o.diskTotal, o.diskFree); })
        .text("--policy-error", &o.policyError)
        .integer("--seconds", &o.seconds, 0, kMax)
        .integer("--agents", &o.agents, 1, kMax)
        .option("--rate", "a number of 0 or more",
                [&o](const std::string& v) {
                    // The whole text must parse as a finite number of 0 or more. For example,
                    // "2.5" is accepted, while "2.5/s", "-1" and "inf" are rejected.
                    auto const [end, error] =
                        std::from_chars(v.data(), v.data() + v.size(), o.rate);
                    return !v.empty() && error == std::errc() && end == v.data() + v.size() &&
                           std::isfinite(o.rate) && o.rate >= 0;
                })
        .integer("--threads", &o.threads, 1, 1024)
        .integer("--daemon-pid", &o.daemonPid, 1, kMax)
        .flag("--reconnect", &o.reconnect)
        .integer("--report-every", &o.reportEvery, 0, kMax)
        .text("--ready-file", &o.readyFile)
        .text("--mac-prefix", &o.macPrefix)
        .integer("--timeout", &o.timeout, 1, kMax)
        .integer("--lines", &o.lines, 0, kMax)
        .integer("--type", &o.type, 0, kMax)
        .integer("--uploads", &o.uploads, 0, kMax)
        .integer("--requests", &o.requests, 0, kMax)
        .integer("--request-bytes", &o.requestBytes, 0, 1 << 20)
        .integer("--request-window", &o.requestWindow, 1, 1024)
        .option("--hex", "an even number of hexadecimal digits", [&o](const std::string& v) {
            o.hex = v;
            return isHex(v);
        });
    // A status from parse is the exit status to return at once.
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    std::vector<std::string> const& words = commandLine.positional();
    // Exactly one positional word is allowed: the command.
    if (words.empty()) return commandLine.fail("a command is required: run, upload, load or raw");
    if (words.size() > 1) return commandLine.fail("unexpected argument '" + words[1] + "'");
    o.command = words[0];
    if (o.command != "run" && o.command != "upload" && o.command != "load" && o.command != "raw") {
        return commandLine.fail("unknown command '" + o.command + "'");
    }
    // The handlers only store to the atomic flag, which serve polls.
    std::signal(SIGINT, [](int) { g_stop.store(true); });
    std::signal(SIGTERM, [](int) { g_stop.store(true); });

    if (o.command == "load") return runLoad(o);

    TakAgentClient agent;
    std::string error;
    if (o.command == "raw") {
        // raw skips the key exchange: it sends the bytes as they are and prints whatever frames
        // come back.
        if (!agent.connect(o.host, o.port)) return std::cerr << "cannot connect\n", 1;
        std::string bytes;
        // Each pair of hex digits becomes one byte, so "0a1B" gives 0x0a and 0x1b; isHex has
        // already checked the digits and the even length. Without --hex, the loop builds no bytes.
        for (size_t i = 0; i + 1 < o.hex.size(); i += 2) {
            bytes.push_back(
                static_cast<char>(std::strtoul(o.hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        (void)agent.sendRaw(bytes);
        MessageData m;
        while (agent.receive(m, 1000)) std::cout << m.ShortDebugString() << std::endl;
        std::cout << (agent.peerClosed() ? "closed by the server" : "no more frames") << std::endl;
        return 0;
    }
    if (!connectAgent(o, agent, error)) {
        std::cerr << "tak-agent-sim: " << error << std::endl;
        return 1;
    }
    std::cout << "key exchange done" << std::endl;
    (void)agent.sendDeviceInfo(o.mac, o.hostName);
    if (o.command == "run") return serve(o, agent);
    if (o.command == "upload") {
        // Type 500 sends three security-audit records; any other type sends --lines system-log
        // lines for --mac.
        std::string const data = o.type == 500
                                     ? TakAgentProtocol::secureLogRecords(3, 1700000000, "")
                                     : TakAgentProtocol::systemLogLines(o.lines, 5, o.mac);
        // The returned sequence number identifies the answer below.
        uint32_t const seq = agent.sendAuditUpload(
            static_cast<Tak::PolicyNotify::EAuditUpType>(o.type), o.mac, data);
        MessageData m;
        // Frames other than this upload's answer are skipped. The loop ends when receive fails, as
        // after two seconds without a frame.
        while (agent.receive(m, 2000)) {
            if (m.nseqid() == seq && m.ndatatype() == ComDefine::PackDataAsr) {
                std::cout << "upload answered" << std::endl;
                return 0;
            }
        }
        std::cerr << "no answer to the upload" << std::endl;
        return 1;
    }
    // Not reached: main checked the command above, and every valid command has already returned.
    return 1;
}
