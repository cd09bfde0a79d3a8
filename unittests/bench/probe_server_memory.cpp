// What a local cluster's servers hold beside clients that pipeline requests
// and never read their replies, or that begin frames and never end them,
// and whether a client that does read is still answered meanwhile; and
// how long a DS makes readers that want more than its budget wait; and
// what the registry holds for watchers that never read the answers a
// burst of large puts wakes.
//
// It starts kelvane-localcluster as a child (or attaches to a running one),
// opens the attack connections, and while they press on one server it
// samples the cluster process's VmRSS every second and runs two readers
// against the same server: one connected (with one round trip) before the
// attack, one connected during it. Each reader sends one small request at a
// time and waits for its reply with a time-out of its own. Every request is
// built with the codecs the clients and the servers share. A measuring
// program, not a test: CTest never runs it.
//
//   probe_server_memory --shape SHAPE [--conns N] [--seconds S] [--probe-ms MS]
//                       [--probe-timeout-ms MS] [--reads K] [--rcvbuf BYTES]
//                       [--read-rate BYTES_PER_S] [--mixed NxK,...] [--stoppers N]
//                       [--writers N] [--write-depth K] [--waiters N] [--declare max|lock] [--answered N]
//                       [--watchers N] [--put-ms MS] [--put-bytes B] [--put-burst N]
//                       [--frame read|write] [--begun B|all-B] [--drip-ms MS] [--honest]
//                       [--send-rate BYTES_PER_S] [--await-replies]
//                       [--max-growth-mb MB] [--bin PATH] [--attach DIR]
//
// Shapes:
//   mds-pipe, ds-pipe, reg-pipe, ls-pipe  N connections pipelining get-fs-info /
//                                        no-ops / registry gets / lock tests
//   ds-begun, reg-begun                  N connections each sending all but the
//                                        last byte of the largest frame
//   ds-reads                             N connections each pipelining K reads
//                                        of 4 MiB (--reads, default 64)
//   ds-readers                           N connections (default 200) each keeping
//                                        K reads of 4 MiB in flight (default 2)
//                                        and reading every reply as it comes
//                                        (--rcvbuf: their sockets' receive buffer;
//                                        --read-rate: each takes reply bytes off its
//                                        socket at most that fast, like a client on
//                                        a slow host; --mixed 600x1,20x2: groups of
//                                        N connections keeping K reads each, in
//                                        place of --conns and --reads; --stoppers N:
//                                        N more that read one reply and 1 MiB of the
//                                        next, then never read again; --writers N:
//                                        N more each keeping --write-depth writes of
//                                        1 MiB in flight, default 2)
//   ds-idle                              N connections (default 200) each pipelining
//                                        K reads (default 160: alone they would fill
//                                        the DS budget) and never reading, beside
//                                        --waiters connections each waiting on one
//                                        no-op; the cluster's CPU over S s (10)
//   reg-watch                            N connections (default 4) with 16-KiB socket
//                                        buffers each parking 64 registry watches on
//                                        one key range and never reading; then a
//                                        client pipelines 15 puts of 60,000 bytes
//                                        into the range and reads their replies
//   reg-watchers                         N such connections (default 64) beside
//                                        --watchers reading watchers (8) of the same
//                                        range, each watching again once answered
//                                        (time-out 10 s), while a writer puts
//                                        --put-bytes (60,000) into each of the range's
//                                        16 keys at once (--put-burst), then into one
//                                        every --put-ms (500) for S s (20)
//   ls-searchers                         N connections (default 4) pipelining searches
//                                        of a page of 937 held locks (a reply of
//                                        122,827 bytes; the lock server's frames are
//                                        at most 122,880) and never reading
//   ls-halfframe                         N connections (default 700) each sending the
//                                        runtime's 24-byte header and 8 bytes of a lock
//                                        test and no more, its length declared as the
//                                        largest the lock server takes (--declare max)
//                                        or as the test's own (--declare lock); the
//                                        last --answered of them after one answered
//                                        round trip. Beside them a client holding a
//                                        lock takes it again (granted, nothing changes)
//                                        every --probe-ms and frees it once the window
//                                        is over, and --waiters clients (300), each
//                                        answered once before, send blocking takes of
//                                        that lock spread over the window
//   ds-halfframe                         N connections (default 130) each sending the
//                                        first 40 bytes of a 4-MiB read and no more;
//                                        beside them a connection answered a read
//                                        before reads 4 MiB every --probe-ms
//   ds-slowframe                         the same, each connection beginning a 4-MiB
//                                        read (a 512-byte frame) or a 1-MiB write
//                                        (1,049,088 bytes; --frame write) with its
//                                        first --begun bytes (40; all-1: all but the
//                                        last), then one more every --drip-ms (none
//                                        without); --send-rate: each peer sends those
//                                        bytes at that rate, 8 KiB at a time on a clock
//                                        of its own and never more than a step behind,
//                                        as on a slow link; --await-replies: the peers
//                                        are honest instead, each sending whole frames
//                                        one after another (at --send-rate if given),
//                                        the next once it has read the last's reply,
//                                        until the window's end, then waiting for the
//                                        one in flight; with --honest, beside them, an
//                                        honest 1-MiB write sent at 64 KiB/s and a
//                                        connection that pipelines two 4-MiB reads and
//                                        reads their replies at 200 KiB/s, both from
//                                        1 s into the window
//
// ls-searchers, ls-halfframe and the DS half-frame shapes also ask from a fresh
// connection every --probe-ms (3000) for S s, each on its own connection
// and thread, whatever the others wait: a lock test on the lock server; a
// no-op, a 4-MiB read and a 1-MiB write sent whole at once on the DS. A
// fresh connection's wait runs from its connect to its reply's last byte.
// Every request waits at most --probe-timeout-ms (30 s; 150 s for the
// half-frame shapes, longer than the servers' 120-s frame deadline, so
// that a wait until it shows whole).
// Each reports the median and the longest wait of each kind of request,
// the requests unanswered (timed out, or their connection lost) and the
// attack's connections the server closed by the end (from /proc/net/tcp:
// the server's side no longer established; for the half-frame shapes a
// second after the last answer), and the half-frame shapes the cluster's
// VmRSS peak growth. ls-searchers also gives the first test's wait: its
// tests begin --probe-ms into the window, the half-frame shapes' fresh
// requests 1 s in. ds-slowframe adds to ds-halfframe's figures how many
// of the begun peers the cluster's log says were closed for a stall and
// for the frame deadline, the growth over the DS's written bound, and
// with --honest the write's wait (from its first byte to its reply) and
// the paced reads' (from their send to each reply's last byte) and how
// many of each came whole and right; with --await-replies the peers'
// requests' median, p99 and longest wait (from a request's first byte to
// its reply; a time-out counts as longer than any), how many were
// answered, unanswered and answered wrongly.
//
// ds-readers reports, on one line starting with "readers:", the median,
// p99 and max of the reads' latency (from the send to the reply's last
// byte, reads still in flight at the end included once answered), the
// throughput over the load's S seconds (MB of 2^20 bytes) and the median
// and longest wait of the no-ops of the reader made during the load (one
// every 250 ms unless --probe-ms says otherwise); with --mixed, each
// group's median and max as well; with --writers, the writes' median, p99
// and max (from a write's first byte sent to its reply) and their MB/s.
//
// reg-watch reports, on one line starting with "reg-watch:", the cluster's
// VmRSS growth over the puts and the 10 s after they went (or until their
// last reply, if later), the longest of a few registry gets of a client
// connected once the puts went, and how many of the 15 put replies came
// and when.
//
// The machine is shared: past --max-growth-mb of the cluster's growth the
// ds-readers stop and the registry shapes close their never-reading
// connections (a registry that builds every answer at once may still grow
// well past it).
//
// Every shape but the pipelining, ds-reads, ds-begun and reg-begun ones
// ends with a line starting with "figures:" of NAME=VALUE pairs, for
// scripts/bench-matrix.sh; a value that starts with '>' is a time-out, a
// lower bound.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tarn_client_conv.h"
#include "client/tarn_mds_client_ops.h"
#include "client/tarn_wire.h"
#include "discovery/kvstore_msg.h"
#include "kiv/rpc.h"
#include "localcluster/control.h"
#include "localcluster/records.h"
#include "localcluster/registry/registry_server.h"
#include "ls_client/ls_client.h"
#include "ls_client/ls_wire.h"
#include "unittests/localcluster/test_ls_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kClient = 0x9b0be;
constexpr uint32_t kReadBytes = 4u << 20;
// The written bounds of what a registry and a DS hold for their peers
// (README, "The local cluster"): the figures compare growth with them.
constexpr double kRegBoundMiB = 83.1;
constexpr double kDsBoundMiB = 676.3;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& why) {
    fprintf(stderr, "probe_server_memory: %s\n", why.c_str());
    exit(2);
}

// ---------------------------------------------------------------- options
// A group of ds-readers connections: `conns` of them each keeping `depth`
// reads in flight; with `stop_after`, each stops reading for good once it
// has read that many bytes.
struct ReadGroup {
    std::string name;
    int conns = 0, depth = 0;
    uint64_t stop_after = 0;
};

// What the stoppers read before they stop: one reply whole, so that the
// server counts them as readers, and a little of the next.
constexpr uint64_t kStopAfter = kReadBytes + (1u << 20);

struct Options {
    std::string shape;
    int conns = 0;  // 0: the shape's default
    int seconds = 0;  // 0: the shape's default
    int probe_ms = 0;  // 0: the shape's default
    int probe_timeout_ms = 0;  // 0: the shape's default
    int reads = 0;  // 0: the shape's default
    int rcvbuf = 0;  // ds-readers, ds-idle: the connections' SO_RCVBUF; 0: the kernel's own
    double read_rate = 0;  // ds-readers: bytes a second each connection reads at most; 0: no limit
    std::string mixed;  // ds-readers: groups "NxK,..."
    int stoppers = 0;  // ds-readers
    int writers = 0, write_depth = 2;  // ds-readers: connections pipelining writes of 1 MiB beside the readers
    int waiters = -1;  // ds-idle (0), ls-halfframe (300); -1: the shape's default
    std::string declare = "max";  // ls-halfframe: the length a begun frame declares, "max" or "lock"
    int answered = 0;  // ls-halfframe: the last N begin their frame after one answered round trip
    int watchers = 8, put_ms = 500, put_bytes = 60000, put_burst = 16;  // reg-watchers
    std::string frame = "read";  // ds-slowframe: what the peers begin, "read" or "write"
    int begun = 40;  // ds-slowframe: bytes each peer sends at once; < 0: all but that many
    int drip_ms = 0;  // ds-slowframe: then one byte every drip_ms; 0: none
    bool honest = false;  // ds-slowframe: a paced write and paced reads beside the peers
    double send_rate = 0;  // ds-slowframe: bytes a second each peer sends at; 0: at once
    bool await_replies = false;  // ds-slowframe: each peer sends whole frames one after another, reading replies
    long max_growth_mb = 4096;  // the machine is shared: the attack stops past this
    std::string bin;     // kelvane-localcluster
    std::string attach;  // directory of a running cluster
    std::vector<ReadGroup> groups;  // ds-readers, from --conns and --reads or --mixed, and --stoppers
};

const char* kUsage =
    "usage: probe_server_memory --shape mds-pipe|ds-pipe|reg-pipe|ls-pipe|ds-begun|reg-begun|ds-reads|ds-readers|\n"
    "                                    ds-idle|reg-watch|reg-watchers|ls-searchers|ls-halfframe|ds-halfframe|\n"
    "                                    ds-slowframe\n"
    "         [--conns N (1; ds-readers, ds-idle 200, reg-watch 4, reg-watchers 64, ls-searchers 4,\n"
    "                     ls-halfframe 700, ds-halfframe, ds-slowframe 130)]\n"
    "         [--seconds S (25; ds-idle 10, reg-watchers 20)]\n"
    "         [--probe-ms MS (2000; ds-readers 250; ls-searchers and the half-frame shapes 3000)]\n"
    "         [--probe-timeout-ms MS (30000; ls-halfframe, ds-halfframe, ds-slowframe 150000)]\n"
    "         [--reads K (ds-reads 64, ds-readers 2, ds-idle 160)]\n"
    "         [--max-growth-mb MB (4096)] [--rcvbuf BYTES (ds-readers, ds-idle; the kernel's)]\n"
    "         [--read-rate BYTES_PER_S (ds-readers)] [--mixed NxK,... (ds-readers)] [--stoppers N (ds-readers)]\n"
    "         [--writers N (ds-readers, 0)] [--write-depth K (2)]\n"
    "         [--waiters N (ds-idle 0, ls-halfframe 300)] [--declare max|lock (ls-halfframe, max)]\n"
    "         [--answered N (ls-halfframe, 0)]\n"
    "         [--watchers N (reg-watchers, 8)] [--put-ms MS (500)] [--put-bytes B (60000)]\n"
    "         [--put-burst N (reg-watchers, 16)]\n"
    "         [--frame read|write (ds-slowframe, read)] [--begun B|all-B (40)] [--drip-ms MS (0)] [--honest]\n"
    "         [--send-rate BYTES_PER_S (ds-slowframe; at once)] [--await-replies (ds-slowframe)]\n"
    "         [--bin PATH/kelvane-localcluster] [--attach CLUSTER_DIR]\n";

Options parse(int argc, char** argv) {
    Options o;
    const std::pair<const char*, int*> ints[] = {
        {"--conns", &o.conns},       {"--seconds", &o.seconds},         {"--probe-ms", &o.probe_ms},
        {"--reads", &o.reads},       {"--probe-timeout-ms", &o.probe_timeout_ms},
        {"--rcvbuf", &o.rcvbuf},     {"--stoppers", &o.stoppers},       {"--waiters", &o.waiters},
        {"--writers", &o.writers},   {"--write-depth", &o.write_depth}, {"--answered", &o.answered},
        {"--watchers", &o.watchers}, {"--put-ms", &o.put_ms},           {"--put-bytes", &o.put_bytes},
        {"--put-burst", &o.put_burst}, {"--drip-ms", &o.drip_ms}};
    const std::pair<const char*, std::string*> strings[] = {{"--shape", &o.shape}, {"--mixed", &o.mixed},
                                                            {"--declare", &o.declare}, {"--frame", &o.frame},
                                                            {"--bin", &o.bin},       {"--attach", &o.attach}};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value\n" + kUsage);
            return argv[++i];
        };
        auto is = [&a](const auto& kv) { return a == kv.first; };
        auto n = std::find_if(std::begin(ints), std::end(ints), is);
        auto t = std::find_if(std::begin(strings), std::end(strings), is);
        if (n != std::end(ints)) *n->second = atoi(val().c_str());
        else if (t != std::end(strings)) *t->second = val();
        else if (a == "--read-rate") o.read_rate = atof(val().c_str());
        else if (a == "--send-rate") o.send_rate = atof(val().c_str());
        else if (a == "--await-replies") o.await_replies = true;
        else if (a == "--max-growth-mb") o.max_growth_mb = atol(val().c_str());
        else if (a == "--honest") o.honest = true;
        else if (a == "--begun") {
            std::string v = val();
            o.begun = v.rfind("all-", 0) == 0 ? -atoi(v.c_str() + 4) : atoi(v.c_str());
            if (o.begun == 0) die("--begun takes B or all-B, B > 0\n" + std::string(kUsage));
        } else die("unknown argument " + a + "\n" + kUsage);
    }
    static const char* shapes[] = {"mds-pipe", "ds-pipe",    "reg-pipe", "ls-pipe",   "ds-begun",    "reg-begun",
                                   "ds-reads", "ds-readers", "ds-idle",  "reg-watch", "reg-watchers",
                                   "ls-searchers", "ls-halfframe", "ds-halfframe", "ds-slowframe"};
    if (std::find_if(std::begin(shapes), std::end(shapes), [&](const char* s) { return o.shape == s; }) ==
        std::end(shapes))
        die(std::string("no such shape '") + o.shape + "'\n" + kUsage);
    const std::string& s = o.shape;
    const bool ds_half = s == "ds-halfframe" || s == "ds-slowframe";
    if (!o.conns)
        o.conns = s == "ds-readers" || s == "ds-idle" ? 200
                  : s == "reg-watch" || s == "ls-searchers" ? 4
                  : s == "reg-watchers"                     ? 64
                  : s == "ls-halfframe"                     ? 700
                  : ds_half                                 ? 130
                                                            : 1;
    if (o.waiters < 0) o.waiters = s == "ls-halfframe" ? 300 : 0;
    if (!o.reads) o.reads = s == "ds-readers" ? 2 : s == "ds-idle" ? 160 : 64;
    if (!o.seconds) o.seconds = s == "ds-idle" ? 10 : s == "reg-watchers" ? 20 : 25;
    // A fresh connection's longest no-op beside the readers is a tail of its
    // own: it takes more than a dozen probes to show.
    // The half-frame and searcher shapes ask from a fresh connection every
    // few seconds: each such request waits on its own.
    const bool fresh_shape = s == "ls-searchers" || s == "ls-halfframe" || ds_half;
    if (!o.probe_ms) o.probe_ms = s == "ds-readers" ? 250 : fresh_shape ? 3000 : 2000;
    // Half-frames hold their room until the servers' frame deadline (120 s):
    // a wait as long as that must show whole, not as a time-out.
    if (!o.probe_timeout_ms) o.probe_timeout_ms = s == "ls-halfframe" || ds_half ? 150000 : 30000;
    if (o.conns < 1 || o.seconds < 1 || o.probe_ms < 1 || o.probe_timeout_ms < 1 || o.reads < 1 || o.rcvbuf < 0 ||
        o.read_rate < 0 || o.stoppers < 0 || o.waiters < 0 || o.watchers < 1 || o.put_ms < 1 || o.put_bytes < 1 ||
        o.put_burst < 0 || o.put_bytes > (1 << 20) - 4096 || o.writers < 0 || o.write_depth < 1 || o.answered < 0 ||
        o.answered > o.conns || o.drip_ms < 0 || o.send_rate < 0)
        die(std::string("counts and times must be positive\n") + kUsage);
    if (o.declare != "max" && o.declare != "lock") die("--declare takes max or lock\n" + std::string(kUsage));
    if (o.frame != "read" && o.frame != "write") die("--frame takes read or write\n" + std::string(kUsage));
    if (o.mixed.empty()) {
        o.groups.push_back({"readers", o.conns, o.reads, 0});
    } else {
        for (size_t at = 0; at < o.mixed.size();) {
            size_t comma = std::min(o.mixed.find(',', at), o.mixed.size());
            std::string g = o.mixed.substr(at, comma - at);
            int n = 0, k = 0;
            if (sscanf(g.c_str(), "%dx%d", &n, &k) != 2 || n < 1 || k < 1) die("--mixed takes NxK,...: " + g);
            o.groups.push_back({g, n, k, 0});
            at = comma + 1;
        }
    }
    if (o.stoppers) o.groups.push_back({"stoppers", o.stoppers, o.reads, kStopAfter});
    if (o.bin.empty()) {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        o.bin = (self.parent_path() / "kelvane-localcluster").string();
    }
    return o;
}

// ---------------------------------------------------------------- the cluster
struct Cluster {
    pid_t pid = 0;
    bool ours = false;  // started by us: we stop it
    std::string dir, ctl;
    uint16_t registry = 0, mds = 0, ls = 0;
    uint64_t fs_id = 0;
};

Cluster* g_cluster = nullptr;  // for the watchdog

void stop_cluster(Cluster& c) {
    if (!c.ours || c.pid <= 0) return;
    kill(c.pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            c.pid = 0;
            return;
        }
        usleep(100 * 1000);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = 0;
}

// The number after `"name":` at or after `from` in `json`; 0 if none.
uint64_t json_num(const std::string& json, const std::string& name, size_t from = 0, int base = 10) {
    std::string pat = "\"" + name + "\":";
    size_t at = json.find(pat, from);
    if (at == std::string::npos) return 0;
    at += pat.size();
    if (json[at] == '"') at++;
    return strtoull(json.c_str() + at, nullptr, base);
}

void read_ports(Cluster& c) {
    std::string st;
    if (lc_ctl_request(c.ctl, "status", &st, 5000) != 0) die("no status from " + c.ctl);
    c.registry = uint16_t(json_num(st, "port", st.find("\"registry\":{")));
    size_t fs = st.find("{\"name\":\"tarn\"");
    if (fs == std::string::npos) die("the cluster serves no file system 'tarn'");
    c.fs_id = json_num(st, "id", fs, 16);
    c.mds = uint16_t(json_num(st, "mds_port", fs));
    c.ls = uint16_t(json_num(st, "ls_port", fs));
    if (!c.registry || !c.mds || !c.fs_id) die("cannot read the ports from the status: " + st);
}

Cluster start_cluster(const Options& o) {
    Cluster c;
    if (!o.attach.empty()) {
        c.dir = o.attach;
        c.ctl = c.dir + "/local.ctl";
        FILE* f = fopen((c.dir + "/local.pid").c_str(), "r");
        if (!f || fscanf(f, "%d", &c.pid) != 1) die("cannot read " + c.dir + "/local.pid");
        fclose(f);
        read_ports(c);
        return c;
    }
    char tmpl[] = "/tmp/probe-server-memory-XXXXXX";
    if (!mkdtemp(tmpl)) die(std::string("mkdtemp: ") + strerror(errno));
    c.dir = tmpl;
    c.ctl = c.dir + "/local.ctl";
    c.ours = true;
    std::string log = c.dir + "/cluster.log";
    pid_t pid = fork();
    if (pid < 0) die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // The cluster must not outlive this program, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const char* args[] = {o.bin.c_str(), "serve", "--dir", c.dir.c_str(), "--log-file", log.c_str(),
                              "--log-level", "warn", nullptr};
        execv(o.bin.c_str(), const_cast<char**>(args));
        fprintf(stderr, "exec %s: %s\n", o.bin.c_str(), strerror(errno));
        _exit(127);
    }
    c.pid = pid;
    g_cluster = new Cluster(c);
    auto t0 = Clock::now();
    for (;;) {
        std::string st;
        if (lc_ctl_request(c.ctl, "status", &st, 1000) == 0 && st.find("\"ready\":true") != std::string::npos) break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) die("the cluster ended before it was ready (see " + log + ")");
        if (ms_since(t0) > 60000) die("the cluster was not ready within 60 s");
        usleep(100 * 1000);
    }
    read_ports(c);
    return c;
}

// VmRSS or VmHWM of `pid`, in kB.
long proc_kb(pid_t pid, const char* field) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, field, n) && line[n] == ':') kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

// ---------------------------------------------------------------- sockets
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// `bufsize`, when not 0, is the socket's receive and send buffer, set
// before the connect so that the window offered matches it.
int connect_port(uint16_t port, int bufsize = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + strerror(errno));
    if (bufsize) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    }
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die(std::string("connect: ") + strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

// `n` connections to `port`, each sending `first(i)` as it is made if given.
std::vector<int> connect_n(uint16_t port, int n, int bufsize = 0, const std::function<Bytes(int)>& first = nullptr) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        fds.push_back(connect_port(port, bufsize));
        if (first && !send_all(fds.back(), first(i))) die("a connection's first requests could not be sent");
    }
    return fds;
}

// At most `rate` bytes a second, a step at a time, from the first on: a
// peer on a slow link, which the server sees move all along.
struct Pace {
    static constexpr size_t kStep = 8192;
    double rate = 0;  // 0: no limit
    Clock::time_point t0 = Clock::now();
    uint64_t done = 0;
    // The bytes that may move now, at most `want`, after a sleep until one
    // step may if none may yet; 0 once `deadline` has come.
    size_t allow(size_t want, Clock::time_point deadline) {
        if (rate <= 0) return want;
        for (;;) {
            double may = rate * std::chrono::duration<double>(Clock::now() - t0).count() + kStep - double(done);
            if (may >= double(std::min(want, kStep))) return std::min(want, size_t(may));
            if (Clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// Sends (`out`) or reads `n` bytes at `p` before `deadline`, at `pace`'s
// rate if given; false on end, error or time-out.
bool move_exact(int fd, uint8_t* p, size_t n, bool out, Clock::time_point deadline, Pace* pace = nullptr) {
    for (size_t done = 0; done < n;) {
        size_t want = pace ? pace->allow(n - done, deadline) : n - done;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (!want || left <= 0) return false;
        pollfd pfd{fd, short(out ? POLLOUT : POLLIN), 0};
        int pr = poll(&pfd, 1, left);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        ssize_t r = out ? ::send(fd, p + done, want, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(fd, p + done, want, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        done += size_t(r);
        if (pace) pace->done += uint64_t(r);
    }
    return true;
}

bool read_exact(int fd, uint8_t* p, size_t n, Clock::time_point deadline, Pace* pace = nullptr) {
    return move_exact(fd, p, n, false, deadline, pace);
}

bool read_frame(int fd, Bytes* out, Clock::time_point deadline, Pace* pace = nullptr) {
    uint8_t len4[4];
    if (!read_exact(fd, len4, 4, deadline, pace)) return false;
    uint32_t len = tarn_wire_get_u32(len4, 0);
    if (len < 24 || len > TARN_DS_MAX_MSG) return false;
    out->assign(len, 0);
    memcpy(out->data(), len4, 4);
    return read_exact(fd, out->data() + 4, len - 4, deadline, pace);
}

// ---------------------------------------------------------------- request frames
// Every frame carries the transaction id `xid` in the runtime's header.
void put_xid(Bytes& b, uint64_t xid) {
    tarn_wire_put_u64(b.data(), TARN_MSG_XID, xid);
    tarn_wire_put_u64(b.data(), TARN_MSG_XID + 8, kClient);
}

// An MDS request from the client's request codec, with the epoch re-send
// flag, so that no announce has to come first.
Bytes mds_frame(const mds_request& req, uint64_t fs_id, uint64_t xid) {
    Bytes b(req.length, 0);
    tarn_mds_req_hdr h{};
    h.length = req.length;
    h.type = req.type;
    h.version = TARN_WIRE_VERSION;
    h.client_id = kClient;
    h.epoch = 1;
    h.flags = TARN_REQ_FLAG_EPOCH_RESEND;
    tarn_credentials cr{};
    tarn2mds_credentials(&cr, h.credentials);
    h.fs_id = fs_id;
    tarn_mds_req_hdr_write(b.data(), &h);
    put_xid(b, xid);
    mds_req_write_fields(&req, b.data());
    return b;
}

Bytes mds_get_fs_info(uint64_t fs_id, uint64_t xid) {
    mds_request rq;
    mds_req_get_fs_info(&rq);
    return mds_frame(rq, fs_id, xid);
}

// A DS request of `fixed` field bytes, padded to the DS alignment, or one
// that declares `len` bytes, of which only the first 512 (a write's header)
// are returned for the caller to complete. File requests name
// `token`/`file_id`.
Bytes ds_frame(uint32_t type, size_t fixed, uint64_t xid, uint64_t token = 0, uint64_t file_id = 0, size_t len = 0) {
    if (!len) len = tarn_ds_round_len(fixed);
    bool file = type != TARN_DS_NOOP;
    Bytes b(std::max<size_t>(std::min<size_t>(len, TARN_DS_WRITE_HDR_BYTES), TARN_DS_FILE_REQ_HDR_BYTES), 0);
    tarn_ds_req_hdr h{};
    h.length = uint32_t(len);
    h.type = type;
    h.client_id = kClient;
    h.epoch = 1;
    h.flags = TARN_REQ_FLAG_EPOCH_RESEND;
    h.version = TARN_WIRE_VERSION;
    h.location_token = token;
    h.file_id = file_id;
    tarn_ds_req_hdr_write(b.data(), &h, file);
    put_xid(b, xid);
    b.resize(std::min<size_t>(len, b.size()));
    return b;
}

Bytes ds_noop(uint64_t xid) { return ds_frame(TARN_DS_NOOP, TARN_DS_NOOP_REQ_BYTES, xid); }

Bytes ds_read(uint64_t xid, uint64_t token, uint64_t file_id, uint64_t off, uint32_t count) {
    Bytes f = ds_frame(TARN_DS_READ, TARN_DS_READ_REQ_BYTES, xid, token, file_id);
    tarn_wire_put_u64(f.data(), TARN_DS_READ_OFFSET, off);
    tarn_wire_put_u32(f.data(), TARN_DS_READ_COUNT, count);
    return f;
}

// The header of a write of `data` bytes at `off`; the data follows.
Bytes ds_write_hdr(uint64_t xid, uint64_t token, uint64_t file_id, uint64_t off, uint32_t data) {
    size_t len = tarn_ds_round_len(TARN_DS_WRITE_HDR_BYTES + data);
    Bytes f = ds_frame(TARN_DS_WRITE, TARN_DS_WRITE_HDR_BYTES, xid, token, file_id, len);
    tarn_wire_put_u32(f.data(), TARN_DS_WRITE_STABLE, 1);
    tarn_wire_put_u64(f.data(), TARN_DS_WRITE_OFFSET, off);
    tarn_wire_put_u32(f.data(), TARN_DS_WRITE_LEN, data);
    return f;
}

// A whole write of `data` zero bytes at `off`, padded.
Bytes ds_write(uint64_t xid, uint64_t token, uint64_t file_id, uint64_t off, uint32_t data) {
    Bytes f = ds_write_hdr(xid, token, file_id, off, data);
    f.resize(tarn_ds_round_len(TARN_DS_WRITE_HDR_BYTES + data), 0);
    return f;
}

bool is_write_reply(const Bytes& r, uint32_t data) {
    return r.size() >= TARN_DS_WRITE_REP_MIN && tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) == TARN_DS_OK &&
           tarn_wire_get_u32(r.data(), TARN_DS_WRITE_REP_COUNT) == data;
}

// A registry request of one item; a watch's value is the end of its key
// range, `gen` the generation it waits after.
Bytes kv_item_frame(uint32_t op, const std::string& key, const std::string& value, uint64_t xid,
                    uint64_t watch_timeout = 0, uint64_t gen = 0) {
    kiv_msg* m = kvstore_msg_alloc(nullptr, op, 0, watch_timeout, 0, key.data(), uint32_t(key.size()), value.data(),
                                   uint32_t(value.size()));
    if (gen) kvstore_msg_set_generation(m, gen);
    Bytes b(m->buf, m->buf + m->kept_len);
    kiv_free_msg(m);
    put_xid(b, xid);
    return b;
}

Bytes kv_frame(uint32_t op, const std::string& key, uint32_t value_len, uint64_t xid) {
    return kv_item_frame(op, key, std::string(value_len, 'v'), xid);
}

Bytes ls_test(uint64_t fs_id, uint64_t xid) {
    Bytes b = lsframes::br_frame({.type = LS_MSG_TEST, .caller = "probe", .fs_id = fs_id});
    put_xid(b, xid);
    return b;
}

// ---------------------------------------------------------------- setup of the reads
// One blocking round trip; dies when no reply comes within 30 s.
Bytes round_trip(int fd, const Bytes& req) {
    if (!send_all(fd, req)) die("send failed during setup");
    Bytes r;
    if (!read_frame(fd, &r, Clock::now() + std::chrono::seconds(30))) die("no reply during setup");
    return r;
}

// The location token and port of virtual disk `vdisk` of `tarn`, from the
// MDS's map, asked on `fd`.
std::pair<uint64_t, uint16_t> vdisk_at(const Cluster& c, int fd, uint16_t vdisk, uint64_t xid) {
    mds_request rq;
    mds_req_get_vdisk_map(&rq);
    Bytes r = round_trip(fd, mds_frame(rq, c.fs_id, xid));
    mds_reply_outs outs{};
    rpc_error err{};
    if (tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) != TARN_MDS_OK ||
        !mds_reply_decode(TARN_MDS_GET_VDISK_MAP, true, r.data(), r.size(), &outs, &err) || !outs.map ||
        vdisk >= outs.map->count)
        die("no virtual-disk map");
    std::pair<uint64_t, uint16_t> at{outs.map->entries[vdisk].location_token, outs.map->entries[vdisk].port};
    mds_client_free_vdisk_map(outs.map);
    return at;
}

struct DsTarget {
    uint16_t port = 0;
    uint64_t token = 0, file_id = 0;
};

// A file of `tarn` whose first 4 MiB read back (a hole up to its last
// byte), and the DS that holds it: found as a client finds it, through the
// MDS's handle, attributes and virtual-disk map.
DsTarget make_read_file(const Cluster& c) {
    int fd = connect_port(c.mds);
    uint64_t xid = 1;
    mds_request rq;
    tarn_mds_handle none{};
    mds_req_lookup(&rq, &none, "/");
    Bytes r = round_trip(fd, mds_frame(rq, c.fs_id, xid++));
    if (tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) != TARN_MDS_OK) die("lookup / failed");
    tarn_mds_handle root;
    memcpy(&root, r.data() + TARN_MDS_LOOKUP_REP_HANDLE, sizeof root);

    uint8_t update[TARN_MDS_UPDATE_BYTES];
    tarn_attr_update u{};
    tarn2mds_attr_update(&u, update);
    std::string name = "probe-" + std::to_string(getpid());
    mds_req_create_file(&rq, &root, name.c_str(), 2, update, 0);
    r = round_trip(fd, mds_frame(rq, c.fs_id, xid++));
    if (tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) != TARN_MDS_OK) die("create " + name + " failed");
    DsTarget t;
    tarn_mds_handle fh;
    memcpy(&fh, r.data() + TARN_MDS_CREATE_REP_HANDLE, sizeof fh);
    t.file_id = fh.file_id;
    uint16_t vdisk = tarn_wire_get_u16(r.data() + TARN_MDS_CREATE_REP_ATTRS, TARN_MDS_ATTR_VDISK_ID);

    std::tie(t.token, t.port) = vdisk_at(c, fd, vdisk, xid++);
    close(fd);

    fd = connect_port(t.port);
    r = round_trip(fd, ds_write(xid++, t.token, t.file_id, kReadBytes - 1, 1));
    if (tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) != TARN_DS_OK) die("the write of the read file failed");
    r = round_trip(fd, ds_read(xid++, t.token, t.file_id, 0, kReadBytes));
    if (r.size() != TARN_DS_READ_REP_DATA + kReadBytes) die("a 4-MiB read came back short");
    close(fd);
    return t;
}

// The read of the DS shapes: all of the file made above.
Bytes ds_read_all(const DsTarget& t, uint64_t xid) { return ds_read(xid, t.token, t.file_id, 0, kReadBytes); }

bool is_read_reply(const uint8_t* p, uint32_t len) {
    return len == TARN_DS_READ_REP_DATA + kReadBytes && tarn_wire_get_u32(p, TARN_REPLY_STATUS) == TARN_DS_OK;
}

// The port of a DS of `tarn` (that of virtual disk 0).
uint16_t some_ds_port(const Cluster& c) {
    int fd = connect_port(c.mds);
    uint16_t port = vdisk_at(c, fd, 0, 1).second;
    close(fd);
    return port;
}

// ---------------------------------------------------------------- the well-behaved readers
// Latency figures of a set of reads, nearest rank: the smallest latency at
// least a share of the reads had.
struct Spread {
    size_t n = 0;
    double med = 0, p99 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    if (v.empty()) return s;
    auto at = [&](double q) { return v[std::clamp<size_t>(size_t(std::ceil(q * double(v.size()))), 1, v.size()) - 1]; };
    s.med = at(0.5);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

// Each connection keeps its group's depth of reads of the DS file in
// flight and reads every reply as it comes, sending the next read the
// moment one is whole: a client that asks for more than the DS's budget
// but never holds a reply back, so whatever it waits for is the server's
// order of admission. The connections are spread over a few threads, so
// that the client's own reading is never what keeps a reply waiting,
// unless `rate` says how slowly each connection reads. Stoppers (a group
// with `stop_after`) are no readers: their reads count in no figure.
struct ReadLoad {
    static constexpr int kThreads = 4;
    static constexpr size_t kRecvBytes = 1u << 20;
    static constexpr uint32_t kHead = 32;  // enough for the transaction id and the status
    // A paced connection reads a step at a time, at most two when its
    // thread came late. Small steps matter: the kernel grows a socket's
    // receive buffer for a reader that takes a lot at once (to megabytes
    // with steps of 250 KB), and a buffer that large holds the replies the
    // server would otherwise queue, which hides its order of admission.
    static constexpr double kPaceStep = 32 * 1024;

    struct Conn {
        int fd = -1;
        int group = 0, depth = 0;
        uint64_t stop_after = 0, taken = 0;
        bool stopped = false;  // a stopper that has read its share
        bool paused = false;   // a paced connection that has read its share for now
        double tokens = 0;     // bytes a paced connection may read now
        Clock::time_point refilled, resume;
        uint64_t next_xid = 1;
        std::vector<std::pair<uint64_t, Clock::time_point>> sent;  // reads in flight
        Bytes out;  // requests the socket has not taken yet
        size_t out_off = 0;
        bool want_out = false;
        uint8_t head[kHead] = {};
        uint32_t len = 0, got = 0;  // the reply being read
    };
    struct Part {
        std::vector<Conn> conns;
        std::vector<std::vector<double>> ms;  // by group: latency of every read answered whole
        int errors = 0, lost = 0, unfinished = 0;
        double oldest_unfinished_ms = 0;
        size_t in_flight = 0;
        std::thread th;
    };

    DsTarget target;
    std::vector<ReadGroup> groups;
    int rcvbuf = 0;
    double rate = 0;
    int drain_ms = 30000;  // after the stop, for the reads still in flight
    std::vector<int> fds;  // in the order of plan()
    std::vector<Part> parts;
    std::atomic<uint64_t> bytes{0};  // of replies, as they arrive

    // The group of each connection, in the order they are made: the groups
    // interleaved evenly, so that no group sits on one of the server's
    // loops or comes first to it.
    std::vector<int> plan() const {
        std::vector<int> order, made(groups.size(), 0);
        for (;;) {
            int pick = -1;
            for (size_t g = 0; g < groups.size(); g++)
                if (made[g] < groups[g].conns &&
                    (pick < 0 || double(made[g]) / groups[g].conns < double(made[size_t(pick)]) / groups[size_t(pick)].conns))
                    pick = int(g);
            if (pick < 0) return order;
            order.push_back(pick);
            made[size_t(pick)]++;
        }
    }

    void start(const std::atomic<bool>& stop) {
        std::vector<int> order = plan();
        parts = std::vector<Part>(size_t(std::min<int>(kThreads, int(fds.size()))));
        for (Part& p : parts) p.ms.resize(groups.size());
        for (size_t i = 0; i < fds.size(); i++) {
            Conn c;
            c.fd = fds[i];
            c.group = order[i];
            c.depth = groups[size_t(c.group)].depth;
            c.stop_after = groups[size_t(c.group)].stop_after;
            c.refilled = Clock::now();
            // A reader with less kernel buffer takes each reply off the
            // server's queue in more, later steps.
            if (rcvbuf) setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            parts[i % parts.size()].conns.push_back(std::move(c));
        }
        fds.clear();
        for (Part& p : parts) p.th = std::thread([this, &p, &stop] { run(p, stop); });
    }

    void run(Part& p, const std::atomic<bool>& stop) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        Bytes buf(kRecvBytes);
        for (size_t i = 0; i < p.conns.size(); i++) {
            fcntl(p.conns[i].fd, F_SETFL, fcntl(p.conns[i].fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, p.conns[i].fd, &ev);
        }
        for (Conn& c : p.conns)
            for (int k = 0; k < c.depth && c.fd >= 0; k++) send_read(p, ep, c);
        std::vector<epoll_event> evs(64);
        bool draining = false;
        Clock::time_point drain_end{};
        for (;;) {
            if (!draining && stop.load()) {
                draining = true;
                drain_end = Clock::now() + std::chrono::milliseconds(drain_ms);
            }
            if (draining && (p.in_flight == 0 || Clock::now() >= drain_end)) break;
            int n = epoll_wait(ep, evs.data(), int(evs.size()), rate > 0 ? resume_due(p, ep, buf, draining) : 50);
            for (int k = 0; k < n; k++) {
                Conn& c = p.conns[size_t(evs[size_t(k)].data.u64)];
                uint32_t e = evs[size_t(k)].events;
                if (c.fd >= 0 && (e & EPOLLOUT)) flush(p, ep, c);
                if (c.fd >= 0 && c.paused && (e & (EPOLLERR | EPOLLHUP))) fail(p, ep, c);
                else if (c.fd >= 0 && !c.paused && (e & (EPOLLIN | EPOLLERR | EPOLLHUP))) take(p, ep, c, buf, draining);
            }
        }
        for (Conn& c : p.conns) {
            for (auto& [xid, t0] : c.sent) {
                p.unfinished++;
                p.oldest_unfinished_ms = std::max(p.oldest_unfinished_ms, ms_since(t0));
            }
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
        }
        close(ep);
    }

    // Paced connections whose time to read again has come read; the
    // milliseconds until the next one's (at most 50).
    int resume_due(Part& p, int ep, Bytes& buf, bool draining) {
        auto now = Clock::now();
        auto next = now + std::chrono::milliseconds(50);
        for (Conn& c : p.conns) {
            if (c.fd < 0 || !c.paused) continue;
            if (c.resume <= now) {
                c.paused = false;
                watch(p, ep, c);
                take(p, ep, c, buf, draining);
            }
            if (c.fd >= 0 && c.paused) next = std::min(next, c.resume);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms + 1, 0, 50));
    }

    // What the connection waits for on the thread's epoll.
    void watch(Part& p, int ep, Conn& c) {
        epoll_event ev{};
        ev.events = (c.paused ? 0u : uint32_t(EPOLLIN)) | (c.want_out ? uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = uint64_t(&c - p.conns.data());
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void fail(Part& p, int ep, Conn& c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        p.lost += int(c.sent.size());
        p.in_flight -= c.sent.size();
        c.sent.clear();
    }

    // A stopper that has read its share leaves the thread's epoll and its
    // reads leave the count the drain waits for; its socket stays open,
    // unread, to the end.
    void stop_reading(Part& p, int ep, Conn& c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.stopped = true;
        p.in_flight -= c.sent.size();
        c.sent.clear();
    }

    void send_read(Part& p, int ep, Conn& c) {
        uint64_t xid = c.next_xid++;
        Bytes f = ds_read_all(target, xid);
        c.out.insert(c.out.end(), f.begin(), f.end());
        c.sent.emplace_back(xid, Clock::now());
        p.in_flight++;
        flush(p, ep, c);
    }

    void flush(Part& p, int ep, Conn& c) {
        while (c.out_off < c.out.size()) {
            ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) break;
            if (w <= 0) return fail(p, ep, c);
            c.out_off += size_t(w);
        }
        bool want = c.out_off < c.out.size();
        if (!want) {
            c.out.clear();
            c.out_off = 0;
        }
        if (want != c.want_out && !c.stopped) {
            c.want_out = want;
            watch(p, ep, c);
        }
    }

    // Reads what the socket has (a few buffers' worth at a time, so that
    // one busy connection does not keep the thread's others waiting); a
    // paced connection reads what its rate allows since it last read, and
    // then sleeps until it may read another step.
    void take(Part& p, int ep, Conn& c, Bytes& buf, bool draining) {
        for (int round = 0; round < 8 && c.fd >= 0 && !c.stopped; round++) {
            size_t cap = buf.size();
            if (rate > 0) {
                auto now = Clock::now();
                c.tokens = std::min(2 * kPaceStep,
                                    c.tokens + rate * std::chrono::duration<double>(now - c.refilled).count());
                c.refilled = now;
                if (c.tokens < kPaceStep) {
                    c.paused = true;
                    c.resume = now + std::chrono::microseconds(int64_t((kPaceStep - c.tokens) / rate * 1e6));
                    return watch(p, ep, c);
                }
                cap = std::min(cap, size_t(c.tokens));
            }
            if (c.stop_after) cap = std::min<size_t>(cap, c.stop_after - c.taken);
            ssize_t n = ::recv(c.fd, buf.data(), cap, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) return fail(p, ep, c);
            bytes += uint64_t(n);
            c.tokens -= double(n);
            c.taken += uint64_t(n);
            for (size_t at = 0; at < size_t(n) && c.fd >= 0;) {
                uint32_t want = c.got < 4 ? 4 : c.len;
                uint32_t k = uint32_t(std::min<size_t>(want - c.got, size_t(n) - at));
                if (c.got < kHead) memcpy(c.head + c.got, buf.data() + at, std::min(k, kHead - c.got));
                c.got += k;
                at += k;
                if (c.got == 4) {
                    c.len = tarn_wire_get_u32(c.head, 0);
                    if (c.len < 24 || c.len > TARN_DS_MAX_MSG) return fail(p, ep, c);
                } else if (c.got == c.len) {
                    answered(p, ep, c, draining);
                }
            }
            if (c.stop_after && c.taken >= c.stop_after) return stop_reading(p, ep, c);
            if (size_t(n) < cap) return;
        }
    }

    void answered(Part& p, int ep, Conn& c, bool draining) {
        uint64_t xid = tarn_wire_get_u64(c.head, TARN_MSG_XID);
        bool ok = c.len >= kHead && is_read_reply(c.head, c.len);
        c.got = c.len = 0;
        auto it = std::find_if(c.sent.begin(), c.sent.end(), [xid](const auto& s) { return s.first == xid; });
        if (it == c.sent.end()) {
            p.errors++;  // a reply to nothing this connection asked
            return;
        }
        if (ok) p.ms[size_t(c.group)].push_back(ms_since(it->second));
        else p.errors++;
        c.sent.erase(it);
        p.in_flight--;
        if (!draining) send_read(p, ep, c);
    }

    void finish() {
        for (Part& p : parts)
            if (p.th.joinable()) p.th.join();
    }

    // The latencies of group `g`, or of every group of readers (g < 0).
    Spread latency(int g) const {
        std::vector<double> v;
        for (const Part& p : parts)
            for (size_t k = 0; k < groups.size(); k++)
                if (g < 0 ? !groups[k].stop_after : int(k) == g) v.insert(v.end(), p.ms[k].begin(), p.ms[k].end());
        return spread(std::move(v));
    }

    // median, p99 and max of the reads' latency, and the counts beside them.
    std::string summary(double window_s, uint64_t window_bytes) const {
        int errors = 0, lost = 0, unfinished = 0;
        double oldest = 0;
        for (const Part& p : parts) {
            errors += p.errors;
            lost += p.lost;
            unfinished += p.unfinished;
            oldest = std::max(oldest, p.oldest_unfinished_ms);
        }
        Spread s = latency(-1);
        char b[512];
        snprintf(b, sizeof b,
                 "read ms median %.0f p99 %.0f max %.0f (%zu reads; %d failed, %d lost with their connection, %d "
                 "unanswered after %d s, oldest %.0f ms); %.0f MB/s",
                 s.med, s.p99, s.max, s.n, errors, lost, unfinished, drain_ms / 1000, oldest,
                 window_s > 0 ? window_bytes / 1048576.0 / window_s : 0.0);
        std::string out = b;
        for (size_t g = 0; groups.size() > 1 && g < groups.size(); g++) {
            Spread gs = latency(int(g));
            snprintf(b, sizeof b, "; %s: median %.0f max %.0f (%zu reads)", groups[g].name.c_str(), gs.med, gs.max,
                     gs.n);
            out += b;
        }
        return out;
    }

    // Reads unanswered at the end, stoppers' aside, and how long the
    // oldest of them had waited.
    int unanswered() const {
        int n = 0;
        for (const Part& p : parts) n += p.unfinished;
        return n;
    }
    double oldest_unanswered_ms() const {
        double ms = 0;
        for (const Part& p : parts) ms = std::max(ms, p.oldest_unfinished_ms);
        return ms;
    }
};

// ---------------------------------------------------------------- requests with a time-out each
// A connection to the loopback `port` made within `ms`, or -1: beside a
// flood of connections a connect may wait, and a measured request then
// counts as unanswered rather than ending the run.
int try_connect(uint16_t port, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int err = 0;
        socklen_t l = sizeof err;
        rc = poll(&pfd, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0 ? 0 : -1;
    }
    if (rc < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits on `fd` until `deadline` for the reply to `xid`, read at `pace`'s
// rate if given, skipping replies to earlier requests that come late: 0
// with the reply in `*reply`, -1 on the time-out, -2 when the connection
// failed. ask() sends `req` first, within the same deadline: a server
// that takes none of a large request holds its sender as long.
int await_reply(int fd, uint64_t xid, Clock::time_point deadline, Bytes* reply, Pace* pace = nullptr) {
    for (;;) {
        if (!read_frame(fd, reply, deadline, pace)) return Clock::now() >= deadline ? -1 : -2;
        if (tarn_wire_get_u64(reply->data(), TARN_MSG_XID) == xid) return 0;
    }
}

int ask(int fd, const Bytes& req, uint64_t xid, Clock::time_point deadline, Bytes* reply) {
    if (!move_exact(fd, const_cast<uint8_t*>(req.data()), req.size(), true, deadline))
        return Clock::now() >= deadline ? -1 : -2;
    return await_reply(fd, xid, deadline, reply);
}

// For a figures line: the median of `ms` and `timed_out` time-outs, which
// count as longer than any answer and read '>' the time-out when one is
// the value (the upper of the middle two, or the lower); '-' when there
// is neither.
std::string median_figure(std::vector<double> v, int timed_out, int timeout_ms, bool upper) {
    v.insert(v.end(), size_t(timed_out), 1e12);
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    double m = v[upper ? v.size() / 2 : (v.size() - 1) / 2];
    return m >= 1e12 ? ">" + std::to_string(timeout_ms) : std::to_string(int(std::lround(m)));
}

// The longest, likewise.
std::string max_figure(const std::vector<double>& v, int timed_out, int timeout_ms) {
    if (timed_out) return ">" + std::to_string(timeout_ms);
    if (v.empty()) return "-";
    return std::to_string(int(std::lround(*std::max_element(v.begin(), v.end()))));
}

// The waits of one kind of request: the answered ones in ms, and those
// that timed out or lost their connection (both unanswered), or whose
// answer was not the one asked for.
struct Waits {
    int timeout_ms = 0;
    std::mutex mu;
    std::vector<double> ms;
    std::vector<std::pair<uint64_t, std::string>> asked;  // each request's wait by the order it was asked
    int timed_out = 0, lost = 0, wrong = 0;

    // `rc` as ask() gives it; `good`: the reply is what was asked for;
    // `seq`: the request's place in the order of asking.
    void add(int rc, double waited_ms, bool good, uint64_t seq) {
        std::lock_guard<std::mutex> g(mu);
        if (rc == -1) timed_out++;
        else if (rc < 0) lost++;
        else {
            ms.push_back(waited_ms);
            wrong += !good;
        }
        asked.emplace_back(seq, rc == -1 ? ">" + std::to_string(timeout_ms)
                                : rc < 0 ? "lost"
                                         : std::to_string(int(std::lround(waited_ms))));
    }
    int unanswered() const { return timed_out + lost; }
    int right() const { return int(ms.size()) - wrong; }
    std::string med(bool upper = false) const { return median_figure(ms, timed_out, timeout_ms, upper); }
    std::string max() const { return max_figure(ms, timed_out, timeout_ms); }
    // "NAME_med_ms=... NAME_max_ms=..." for a figures line.
    std::string figures(const char* name) const {
        return std::string(name) + "_med_ms=" + med() + " " + name + "_max_ms=" + max();
    }
    // The first request's wait.
    std::string first() const {
        auto it = std::min_element(asked.begin(), asked.end());
        return it == asked.end() ? "-" : it->second;
    }
    // The longest wait: its time-out once one timed out.
    std::string longest() const {
        char b[128];
        if (timed_out)
            snprintf(b, sizeof b, "over %d ms (%d of %zu timed out)", timeout_ms, timed_out, ms.size() + timed_out);
        else if (ms.empty())
            snprintf(b, sizeof b, "none answered");
        else
            snprintf(b, sizeof b, "%.0f ms (%zu)", *std::max_element(ms.begin(), ms.end()), ms.size());
        return b + std::string(lost ? " " + std::to_string(lost) + " lost connection" : "");
    }
    std::string summary(const char* name) const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        char buf[256];
        int n = int(v.size()) + timed_out + lost;
        if (v.empty())
            snprintf(buf, sizeof buf, "%s: %d probes, %d timed out (%d s), %d lost connection", name, n, timed_out,
                     timeout_ms / 1000, lost);
        else
            snprintf(buf, sizeof buf,
                     "%s: %d probes, answered %zu: min %.1f / median %.1f / max %.1f ms; %d timed out (%d s), %d lost "
                     "connection",
                     name, n, v.size(), v.front(), v[v.size() / 2], v.back(), timed_out, timeout_ms / 1000, lost);
        return buf;
    }
    std::string text(const char* name) const {
        auto v = asked;
        std::sort(v.begin(), v.end());
        std::string all;
        for (auto& [seq, w] : v) all += (all.empty() ? "" : " ") + w;
        char b[256];
        snprintf(b, sizeof b,
                 "%s: %zu answered, median %s ms, max %s ms; %d timed out (%d s), %d lost connection, %d wrong", name,
                 ms.size(), med().c_str(), max().c_str(), timed_out, timeout_ms / 1000, lost, wrong);
        return b + std::string(all.empty() ? "" : " (ms, in the order asked: " + all + ")");
    }
};

// The requests of `all` unanswered, and those answered wrongly.
std::pair<int, int> failures(std::initializer_list<const Waits*> all) {
    std::pair<int, int> n{0, 0};
    for (const Waits* w : all) n = {n.first + w->unanswered(), n.second + w->wrong};
    return n;
}

// ---------------------------------------------------------------- the attack
// Each connection writes its stream as fast as its socket takes it and never
// reads: a stream of `unit` repeated for ever (pipelining), or `unit` once
// (a batch of reads), or its first `burst` bytes (begun frames) and then,
// with `drip_ms`, one more byte every drip_ms (a frame that keeps moving
// and never ends). With `rate`, each connection sends its burst at that
// rate on its own clock, a step at a time and never more than a step
// behind: a peer on a slow link, which cannot catch up on a pause the
// server made. With `await_replies`, each sends `unit` whole, reads its
// reply and begins it again (under a new transaction id) until `no_more`,
// as an honest client that writes one request after another.
struct Attack {
    std::vector<int> fds;
    std::vector<size_t> sent, due;  // bytes out, and bytes that may be out by now
    Bytes unit;
    bool repeat = true;
    size_t burst = 0;  // 0: the whole unit
    int drip_ms = 0;
    double rate = 0;  // bytes a second each connection sends its burst at; 0: at once
    bool await_replies = false;
    std::function<bool(const Bytes&)> good = [](const Bytes&) { return true; };  // an awaited reply
    int timeout_ms = 0;  // an awaited reply's, from the request's first byte
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false}, no_more{false};
    std::atomic<int> finished{0};  // connections whose burst went out, or that failed
    std::atomic<int> failed{0};
    std::atomic<int> busy{0};  // awaited requests begun and not yet answered or failed
    Waits answers;  // the awaited requests' waits, from the first byte to the reply
    std::vector<Clock::time_point> next, began;  // a paced connection's next step; its request's first byte
    std::vector<uint64_t> xid;
    std::vector<Bytes> in;  // an awaited reply as it comes
    std::thread th;

    void run() {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); i++) {
            fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLET | (await_replies ? uint32_t(EPOLLIN) : 0u);
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        std::vector<epoll_event> evs(256);
        auto next_drip = Clock::now() + std::chrono::milliseconds(drip_ms);
        const auto every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(rate > 0 ? double(Pace::kStep) / rate : 0));
        while (!stop.load()) {
            int n = epoll_wait(ep, evs.data(), int(evs.size()), rate > 0 ? 5 : 100);
            for (int k = 0; k < n; k++) {
                size_t i = size_t(evs[size_t(k)].data.u64);
                if (await_replies && (evs[size_t(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) take(ep, i);
                push(ep, i);
            }
            auto now = Clock::now();
            for (size_t i = 0; rate > 0 && i < fds.size(); i++) {
                if (due[i] >= burst || now < next[i]) continue;
                due[i] = std::min(burst, sent[i] + Pace::kStep);
                next[i] = std::max(next[i] + every, now - every);
                push(ep, i);
            }
            if (!drip_ms || now < next_drip) continue;
            next_drip += std::chrono::milliseconds(drip_ms);
            for (size_t i = 0; i < fds.size(); i++)
                if (due[i] >= burst && due[i] < unit.size() && due[i]++ == sent[i]) push(ep, i);
        }
        close(ep);
    }
    // The connection failed or the server closed it: it sends no more.
    void lose(int ep, size_t i) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        if (due[i] == SIZE_MAX) return;
        due[i] = SIZE_MAX;  // no more drips, steps or requests
        failed++;
        finished++;
        if (await_replies && began[i] != Clock::time_point()) {
            answers.add(-2, 0, false, xid[i]);
            began[i] = Clock::time_point();
            busy--;
        }
    }
    void push(int ep, size_t i) {
        while (due[i] != SIZE_MAX) {
            size_t at = repeat ? sent[i] % unit.size() : sent[i];
            if (!repeat && at >= due[i]) return;
            if (await_replies && at < TARN_MSG_XID + 16) put_xid(unit, xid[i]);  // sent at once: the loop is ours
            ssize_t w = ::send(fds[i], unit.data() + at, repeat ? unit.size() - at : due[i] - at, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) return;
            if (w <= 0) return lose(ep, i);
            bool was_short = sent[i] < burst;
            if (await_replies && sent[i] == 0) {
                began[i] = Clock::now();
                busy++;
            }
            sent[i] += size_t(w);
            bytes += uint64_t(w);
            if (!repeat && was_short && sent[i] >= burst) finished++;
        }
    }
    // An awaited reply's bytes; once it is whole, the next request.
    void take(int ep, size_t i) {
        Bytes& b = in[i];
        for (;;) {
            size_t want = b.size() < 4 ? 4 : tarn_wire_get_u32(b.data(), 0);
            if (want < 4 || (b.size() >= 4 && (want < 24 || want > TARN_DS_MAX_MSG))) return lose(ep, i);
            size_t had = b.size();
            b.resize(want);
            ssize_t r = ::recv(fds[i], b.data() + had, want - had, 0);
            b.resize(had + size_t(std::max<ssize_t>(r, 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) return;
            if (r <= 0) return lose(ep, i);
            if (b.size() < 4 || b.size() < tarn_wire_get_u32(b.data(), 0)) continue;
            // A reply before its request was whole: nothing more to measure on it.
            if (began[i] == Clock::time_point() || sent[i] < unit.size()) return lose(ep, i);
            double ms = ms_since(began[i]);
            answers.add(ms <= timeout_ms ? 0 : -1, ms, tarn_wire_get_u64(b.data(), TARN_MSG_XID) == xid[i] && good(b),
                        xid[i]);
            b.clear();
            began[i] = Clock::time_point();
            busy--;
            if (no_more.load()) continue;
            xid[i]++;
            sent[i] = 0;
            due[i] = rate > 0 ? 0 : unit.size();
            next[i] = Clock::now();
        }
    }
    void start() {
        if (!burst || await_replies) burst = unit.size();
        repeat = repeat && !await_replies;
        sent.assign(fds.size(), 0);
        due.assign(fds.size(), rate > 0 ? 0 : burst);
        // The paced connections' steps spread over one step's time.
        auto t0 = Clock::now();
        next.clear();
        for (size_t i = 0; i < fds.size(); i++)
            next.push_back(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    rate > 0 ? double(Pace::kStep) / rate * double(i) / double(fds.size()) : 0)));
        began.assign(fds.size(), Clock::time_point());
        xid.assign(fds.size(), 1);
        in.assign(fds.size(), Bytes());
        answers.timeout_ms = timeout_ms;
        th = std::thread([this] { run(); });
    }
    // With `await_replies`: no new request from now on; waits for those
    // begun, each until its time-out, and counts those still unanswered.
    void settle() {
        no_more = true;
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (busy.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        if (th.joinable()) th.join();
        for (size_t i = 0; i < fds.size(); i++)
            if (began[i] != Clock::time_point()) answers.add(-1, 0, false, xid[i]);
    }
    void end() {
        stop = true;
        if (th.joinable()) th.join();
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

// Requests asked every `every_ms` from `delay_ms` after the start until
// the stop, each waiting at most waits.timeout_ms. Unless `kept`, each on
// a fresh connection that asks once and closes, a client that holds
// nothing on the server, on a thread of its own so that one long wait
// does not hold back the next; its wait runs from the connect to the
// reply's last byte. If `kept`, one at a time on the connection `fd`
// (made first if -1), each `every_ms` after the one before was asked, as
// a client waits for its reply, until one loses the connection, which
// ends them, or with `reconnect` is made again for the next; with `last`,
// one more once the stop has come, into `last_waits` (a holder's free).
struct Asks {
    uint16_t port = 0;
    int fd = -1;
    bool kept = false, reconnect = false;
    std::function<Bytes(uint64_t)> request, last;
    std::function<bool(const Bytes&)> good = [](const Bytes&) { return true; };
    int every_ms = 3000, delay_ms = 1000;
    uint64_t first_xid = 2000000;
    Waits waits, last_waits;
    std::atomic<bool> done{false};
    std::vector<std::thread> asks;
    std::thread th;

    Asks(uint16_t p, int timeout_ms, std::function<Bytes(uint64_t)> req) : port(p), request(std::move(req)) {
        waits.timeout_ms = last_waits.timeout_ms = timeout_ms;
    }
    Asks(uint16_t p, int timeout_ms, std::function<Bytes(uint64_t)> req, std::function<bool(const Bytes&)> ok)
        : Asks(p, timeout_ms, std::move(req)) {
        good = std::move(ok);
    }
    void one(uint64_t x) {
        auto t0 = Clock::now();
        auto deadline = t0 + std::chrono::milliseconds(waits.timeout_ms);
        int fd = try_connect(port, waits.timeout_ms);
        if (fd < 0) return waits.add(Clock::now() >= deadline ? -1 : -2, 0, false, x);
        Bytes rep;
        int rc = ask(fd, request(x), x, deadline, &rep);
        waits.add(rc, ms_since(t0), rc == 0 && good(rep), x);
        close(fd);
    }
    // One request on the kept connection: false once it is lost.
    bool on_kept(Waits& w, const std::function<Bytes(uint64_t)>& req, uint64_t x) {
        if (fd < 0) fd = connect_port(port);
        auto a0 = Clock::now();
        Bytes rep;
        int rc = ask(fd, req(x), x, a0 + std::chrono::milliseconds(w.timeout_ms), &rep);
        w.add(rc, ms_since(a0), rc == 0 && good(rep), x);
        if (rc == -2 && reconnect) {
            close(fd);
            fd = -1;
        }
        return rc != -2 || reconnect;
    }
    void start(const std::atomic<bool>& stop) {
        th = std::thread([this, &stop] {
            auto due = Clock::now() + std::chrono::milliseconds(delay_ms);
            for (uint64_t k = 0;; k++) {
                while (!stop.load() && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (stop.load()) {
                    if (kept && last) on_kept(last_waits, last, first_xid + k);
                    break;
                }
                if (!kept) {
                    asks.emplace_back([this, k] { one(first_xid + k); });
                    due += std::chrono::milliseconds(every_ms);
                    continue;
                }
                auto a0 = Clock::now();
                if (!on_kept(waits, request, first_xid + k)) break;
                due = a0 + std::chrono::milliseconds(every_ms);
            }
            done = true;
        });
    }
    // Once the stop has come: the last requests' ends; closes the kept
    // connection.
    void finish() {
        if (th.joinable()) th.join();
        for (std::thread& t : asks) t.join();
        asks.clear();
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The local ports of `fds`, sorted.
std::vector<unsigned> local_ports(const std::vector<int>& fds) {
    std::vector<unsigned> ports;
    for (int fd : fds) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0) ports.push_back(ntohs(a.sin_port));
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

// How many of `fds` (of every peer without), connections to the loopback
// `port`, the server still holds established (from /proc/net/tcp): one it
// closed, or began to close, has left the count whether or not its end
// has reached us.
int held_by_server(uint16_t port, const std::vector<int>* fds) {
    std::vector<unsigned> ours = fds ? local_ports(*fds) : std::vector<unsigned>();
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    // The file is read in pieces, not at one instant: a line may come twice.
    std::vector<unsigned> seen;
    while (fgets(line, sizeof line, f)) {
        unsigned lport = 0, rport = 0, st = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%x %x", &lport, &rport, &st) == 3 && lport == port && st == 1 &&
            (!fds || std::binary_search(ours.begin(), ours.end(), rport)))
            seen.push_back(rport);
    }
    fclose(f);
    std::sort(seen.begin(), seen.end());
    return int(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// How many of `fds` have seen their end or a reset from the server: a full
// receive window holds back an end, so a lower bound.
int seen_closed(const std::vector<int>& fds) {
    int n = 0;
    for (int fd : fds) {
        pollfd pfd{fd, POLLRDHUP, 0};
        n += poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    return n;
}

// ---------------------------------------------------------------- writers beside the readers
// Connections that each keep `depth` writes of 1 MiB in flight, pipelined,
// into a range of their own of the DS file past the bytes the readers
// read: how long a write waits, from its first byte sent to its reply, and
// what the writers move. Each connection has a thread that sends and one
// that reads, so that a write's reply is taken the moment it comes,
// whatever the sender waits for.
struct WriteLoad {
    static constexpr uint32_t kWriteBytes = 1u << 20;
    static constexpr uint64_t kRegion = 16ull << 20;  // each writer's bytes of the file, written round
    DsTarget target;
    int depth = 2, timeout_ms = 30000;
    std::vector<int> fds;
    struct Writer {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<uint64_t, Clock::time_point>> sent;  // writes in flight, oldest first
        bool failed = false;
        std::thread sender, receiver;
    };
    std::vector<std::unique_ptr<Writer>> writers;
    std::mutex mu;
    std::vector<double> ms;
    std::atomic<uint64_t> bytes{0};  // of the writes answered, as the answers come
    std::atomic<int> errors{0}, unanswered{0};
    double oldest_unanswered_ms = 0;

    void start(const std::atomic<bool>& stop) {
        for (size_t i = 0; i < fds.size(); i++) {
            writers.push_back(std::make_unique<Writer>());
            Writer& w = *writers.back();
            // A send the server never takes ends with its time-out.
            timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            setsockopt(fds[i], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            w.sender = std::thread([this, &w, &stop, i] { send_loop(w, fds[i], i, stop); });
            w.receiver = std::thread([this, &w, &stop, i] { receive_loop(w, fds[i], stop); });
        }
    }
    void send_loop(Writer& w, int fd, size_t i, const std::atomic<bool>& stop) {
        const size_t len = tarn_ds_round_len(TARN_DS_WRITE_HDR_BYTES + kWriteBytes);
        const Bytes data(len - TARN_DS_WRITE_HDR_BYTES, 'w');
        const uint64_t base = 2 * uint64_t(kReadBytes) + i * kRegion;
        for (uint64_t x = 1; !stop.load(); x++) {
            {
                std::unique_lock<std::mutex> g(w.mu);
                while (!stop.load() && !w.failed && int(w.sent.size()) >= depth)
                    w.cv.wait_for(g, std::chrono::milliseconds(50));
                if (stop.load() || w.failed) return;
                w.sent.emplace_back(x, Clock::now());
            }
            uint64_t off = base + (x * kWriteBytes) % kRegion;
            if (!send_all(fd, ds_write_hdr(x, target.token, target.file_id, off, kWriteBytes)) || !send_all(fd, data)) {
                std::lock_guard<std::mutex> g(w.mu);
                w.failed = true;
                return;
            }
        }
    }
    void receive_loop(Writer& w, int fd, const std::atomic<bool>& stop) {
        Bytes rep;
        for (;;) {
            Clock::time_point oldest;
            size_t n;
            {
                std::lock_guard<std::mutex> g(w.mu);
                n = w.sent.size();
                if (n == 0 && (stop.load() || w.failed)) break;
                if (n) oldest = w.sent.front().second;
            }
            if (n && ms_since(oldest) > timeout_ms) break;
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) != 1) continue;
            if (!read_frame(fd, &rep, Clock::now() + std::chrono::milliseconds(timeout_ms))) break;
            uint64_t xid = tarn_wire_get_u64(rep.data(), TARN_MSG_XID);
            std::lock_guard<std::mutex> g(w.mu);
            auto it = std::find_if(w.sent.begin(), w.sent.end(), [xid](const auto& s) { return s.first == xid; });
            if (it == w.sent.end()) {
                errors++;
                continue;
            }
            if (is_write_reply(rep, kWriteBytes)) {
                bytes += kWriteBytes;
                std::lock_guard<std::mutex> gm(mu);
                ms.push_back(ms_since(it->second));
            } else {
                errors++;
            }
            w.sent.erase(it);
            w.cv.notify_all();
        }
        std::lock_guard<std::mutex> g(w.mu);
        w.failed = true;
        w.cv.notify_all();
        unanswered += int(w.sent.size());
        std::lock_guard<std::mutex> gm(mu);
        for (auto& s : w.sent) oldest_unanswered_ms = std::max(oldest_unanswered_ms, ms_since(s.second));
    }
    void finish() {
        for (auto& w : writers) {
            w->receiver.join();
            // A sender blocked in a send the server never takes ends with it.
            shutdown(fds[size_t(&w - writers.data())], SHUT_WR);
            w->sender.join();
        }
        for (int fd : fds) close(fd);
        fds.clear();
    }
    Spread latency() {
        std::lock_guard<std::mutex> g(mu);
        return spread(ms);
    }
};

// The kernel's memory of all TCP sockets (sockstat "mem", in pages), in kB:
// replies that left a server wait there for a peer that does not read.
long tcp_mem_kb() {
    FILE* f = fopen("/proc/net/sockstat", "r");
    if (!f) return 0;
    char line[256];
    long pages = 0;
    while (fgets(line, sizeof line, f)) {
        const char* m = strstr(line, " mem ");
        if (!strncmp(line, "TCP:", 4) && m) pages = atol(m + 5);
    }
    fclose(f);
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string load_line() {
    FILE* f = fopen("/proc/loadavg", "r");
    char buf[128] = {};
    if (f) {
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        fclose(f);
    }
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The load line's first figure, for a figures line.
std::string load1(const std::string& load) { return load.substr(0, load.find(' ')); }

// CPU time in clock ticks: the machine's busy and total (/proc/stat, all
// processors) and what the cluster and this program used. The load average
// trails the last minute, our own earlier runs included; this tells the
// machine's other work from the run's own over just the span measured.
struct CpuTimes {
    double busy = 0, total = 0, ours = 0;
};

double proc_ticks(const std::string& stat_path) {
    FILE* f = fopen(stat_path.c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');  // the name may hold blanks
    unsigned long long utime = 0, stime = 0;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return double(utime + stime);
}

CpuTimes cpu_times(pid_t cluster) {
    CpuTimes t;
    FILE* f = fopen("/proc/stat", "r");
    unsigned long long v[8] = {};
    if (f) {
        if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                   &v[7]) != 8)
            memset(v, 0, sizeof v);
        fclose(f);
    }
    for (unsigned long long x : v) t.total += double(x);
    t.busy = t.total - double(v[3]) - double(v[4]);  // less idle and iowait
    t.ours = proc_ticks("/proc/self/stat") + (cluster > 0 ? proc_ticks("/proc/" + std::to_string(cluster) + "/stat") : 0);
    return t;
}

// Processors kept busy between `a` and `b`: by others than the cluster
// and this program, and by these two.
std::string cpu_line(const CpuTimes& a, const CpuTimes& b) {
    double ncpu = double(sysconf(_SC_NPROCESSORS_ONLN));
    double all = b.total - a.total;
    if (all <= 0) return "no CPU figures";
    double ours = (b.ours - a.ours) / all * ncpu;
    double others = std::max(0.0, (b.busy - a.busy) / all * ncpu - ours);
    char buf[128];
    snprintf(buf, sizeof buf, "%.1f of %.0f processors busy with other work, %.1f with the run", others, ncpu, ours);
    return buf;
}


// The cluster's status entry of the instance serving `port`, as the
// cluster shows it (whatever counters its build has); "-" if none.
std::string instance_status(const Cluster& c, uint16_t port) {
    std::string st;
    if (lc_ctl_request(c.ctl, "status", &st, 5000) != 0) return "-";
    size_t at = st.find("\"port\":" + std::to_string(port) + ",\"state\"", st.find("\"instances\":"));
    if (at == std::string::npos) return "-";
    size_t from = st.rfind('{', at), to = st.find('}', at);
    return st.substr(from, to - from + 1);
}

// ---------------------------------------------------------------- the reg-watch shape
// Watchers with small socket buffers park the most watches a connection
// may on one key range and never read; a client that does read puts large
// records into that range, which answers every watch with them. What the
// registry then holds shows in its process's VmRSS; whether it still
// serves shows in a fresh client's gets and in the put replies.
constexpr int kWatches = LC_REG_MAX_PARKED_PER_CONN;
constexpr int kWatchBufBytes = 16384;
const std::string kWatchStart = "mem/w/", kWatchEnd = "mem/w0";

// The registry's generation now, from a get's reply.
uint64_t reg_generation(const Cluster& c, const Bytes& get) {
    int fd = connect_port(c.registry);
    Bytes r = round_trip(fd, get);
    close(fd);
    if (r.size() < KVSTORE_HDR_SIZE) die("a registry reply came back short");
    return tarn_wire_get_u64(r.data(), KVSTORE_OFF_GENERATION);
}

// `conns` connections with small socket buffers that each park the most
// watches a connection may on the range, waiting after `gen`, and never
// read; returns once the registry has parked them all (a cluster whose
// status does not count them gets 5 s), with their count in `parked`.
std::vector<int> park_watchers(const Cluster& c, int conns, uint64_t gen, uint64_t* parked) {
    Bytes batch;
    for (int k = 0; k < kWatches; k++) {
        Bytes f = kv_item_frame(KV_OP_WATCH, kWatchStart, kWatchEnd, uint64_t(k + 1), LC_REG_WATCH_MAX_S, gen);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    std::vector<int> watchers = connect_n(c.registry, conns, kWatchBufBytes, [&batch](int) { return batch; });
    *parked = 0;
    for (auto t = Clock::now(); ms_since(t) < 5000;) {
        std::string st;
        if (lc_ctl_request(c.ctl, "status", &st, 1000) == 0)
            *parked = json_num(st, "parked_watches", st.find("\"registry\":{"));
        if (*parked >= uint64_t(conns) * kWatches) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return watchers;
}

// The cluster's VmRSS now, kept in `*peak_kb` and its growth over
// `base_kb` in MB appended to `*trace`.
long sample_rss(const Cluster& c, long base_kb, long* peak_kb, std::string* trace) {
    long kb = proc_kb(c.pid, "VmRSS");
    if (kb < 0) die("the cluster process is gone");
    *peak_kb = std::max(*peak_kb, kb);
    char b[32];
    snprintf(b, sizeof b, " %+.0f", (kb - base_kb) / 1024.0);
    *trace += b;
    return kb;
}

// Sleeps until `until`, looking at the cluster's VmRSS every 100 ms; true
// as soon as it has grown more than `cap_mb` over `base_kb`. The machine is
// shared: a shape closes what makes the cluster grow once it is past the
// cap (--max-growth-mb), and its growth then reads as a lower bound.
bool grown_past(const Cluster& c, long base_kb, long cap_mb, Clock::time_point until, long* peak_kb) {
    for (;;) {
        long kb = proc_kb(c.pid, "VmRSS");
        if (kb < 0) die("the cluster process is gone");
        *peak_kb = std::max(*peak_kb, kb);
        if ((kb - base_kb) / 1024 > cap_mb) return true;
        auto now = Clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
}

// Closes the connections of `fds` (a shape's never-reading ones) once the
// cluster has grown past the cap; true once it has.
bool close_past_cap(const Options& o, const Cluster& c, long base_kb, Clock::time_point until, long* peak_kb,
                    std::vector<int>& fds, bool capped) {
    if (capped || !grown_past(c, base_kb, o.max_growth_mb, until, peak_kb)) return capped;
    printf("growth past %ld MB: the never-reading connections close here\n", o.max_growth_mb);
    for (int& fd : fds) {
        close(fd);
        fd = -1;
    }
    return true;
}

// A growth for a figures line, and its share of `bound_mib`; '>' once capped.
std::string growth_figures(long grown_kb, double bound_mib, bool capped, const char* bound_name) {
    char b[128];
    snprintf(b, sizeof b, "rss_peak_mb=%s%.1f %s=%s%.2f", capped ? ">" : "", grown_kb / 1024.0, bound_name,
             capped ? ">" : "", grown_kb / 1024.0 / bound_mib);
    return b;
}

int reg_watch(const Options& o, const Cluster& c) {
    constexpr int kPuts = 15;
    constexpr uint32_t kPutBytes = 60000;
    constexpr int kBufBytes = kWatchBufBytes;
    constexpr int kSampleS = 10;
    const std::string& start = kWatchStart;
    const std::string get_key = lc_record_key(LC_SVC_MDS, c.fs_id);
    const Bytes get = kv_frame(KV_OP_GET, get_key, 0, 1);

    // The generation the watches wait after: the store's.
    uint64_t gen = reg_generation(c, get);
    uint64_t parked = 0;
    std::vector<int> watchers = park_watchers(c, o.conns, gen, &parked);
    long base_kb = proc_kb(c.pid, "VmRSS");
    long hwm0_kb = proc_kb(c.pid, "VmHWM");
    std::string load_before = load_line();
    printf("generation %llu; %d watchers, %d watches each (%llu parked); baseline VmRSS %.1f MB (VmHWM %.1f MB)\n",
           (unsigned long long)gen, o.conns, kWatches, (unsigned long long)parked, base_kb / 1024.0,
           hwm0_kb / 1024.0);
    fflush(stdout);

    Bytes put_stream;
    for (int i = 0; i < kPuts; i++) {
        char key[32];
        snprintf(key, sizeof key, "%s%02d", start.c_str(), i);
        Bytes f = kv_item_frame(KV_OP_PUT, key, std::string(kPutBytes, char('a' + i)), uint64_t(i + 1));
        put_stream.insert(put_stream.end(), f.begin(), f.end());
    }
    const int put_limit_ms = o.probe_timeout_ms;
    std::atomic<bool> puts_done{false}, stop{false};
    std::vector<double> put_ms;  // when each put reply came, from the send
    int put_ok = 0;
    double sent_ms = -1;
    CpuTimes cpu0 = cpu_times(c.pid);
    auto t0 = Clock::now();
    std::thread putter([&] {
        int pfd = connect_port(c.registry);
        std::thread sender([&] {
            if (send_all(pfd, put_stream)) sent_ms = ms_since(t0);
        });
        auto deadline = t0 + std::chrono::milliseconds(put_limit_ms);
        Bytes rep;
        while (int(put_ms.size()) < kPuts && read_frame(pfd, &rep, deadline)) {
            put_ms.push_back(ms_since(t0));
            if (rep.size() >= KVSTORE_HDR_SIZE && tarn_wire_get_u32(rep.data(), KVSTORE_OFF_STATUS) == KV_STATUS_OK)
                put_ok++;
        }
        shutdown(pfd, SHUT_RDWR);  // a sender still blocked ends
        sender.join();
        close(pfd);
        puts_done = true;
    });
    // A client connected once the puts went: a get a second until the end.
    Asks getter(c.registry, 15000, [&get](uint64_t x) {
        Bytes f = get;
        put_xid(f, x);
        return f;
    });
    getter.kept = getter.reconnect = true;
    getter.every_ms = 1000;
    getter.delay_ms = 500;
    getter.start(stop);

    long peak_kb = base_kb, at_kb = -1;
    std::string trace;
    bool capped = false;
    for (int sec = 1;; sec++) {
        capped = close_past_cap(o, c, base_kb, t0 + std::chrono::seconds(sec), &peak_kb, watchers, capped);
        std::this_thread::sleep_until(t0 + std::chrono::seconds(sec));
        long kb = sample_rss(c, base_kb, &peak_kb, &trace);
        if (sec == kSampleS) {
            at_kb = kb;
            trace += " |";
        }
        if (sec >= kSampleS && puts_done.load()) break;
    }
    double span_s = ms_since(t0) / 1000.0;
    stop = true;
    putter.join();
    getter.finish();
    std::string load_during = load_line();
    CpuTimes cpu1 = cpu_times(c.pid);
    long hwm_kb = proc_kb(c.pid, "VmHWM");
    int closed = seen_closed(watchers);
    for (int w : watchers) close(w);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after_kb = proc_kb(c.pid, "VmRSS");

    std::string when;
    for (double ms : put_ms) when += " " + std::to_string(int(std::lround(ms)));
    printf("RSS growth per second (MB; '|' marks %d s, then until the last put reply):%s\n", kSampleS,
           trace.c_str());
    printf("put replies at ms after the send:%s; the %zu bytes of puts were all taken after %s\n",
           when.empty() ? " none" : when.c_str(), put_stream.size(),
           sent_ms < 0 ? "never" : (std::to_string(int(std::lround(sent_ms))) + " ms").c_str());
    printf("%s\n", getter.waits.summary("fresh client's get").c_str());
    printf("reg-watch: conns %d x %d watches, buffers %d; RSS growth peak %+.1f MB over %.0f s (at %d s %+.1f MB, "
           "VmHWM %+.1f MB, 3 s after closing the watchers %+.1f MB); fresh client's get max %s; put replies %zu of "
           "%d (%d ok), first %s ms, last %s ms; watchers seen closed by the registry %d of %d; load before %s, during "
           "%s; during it %s\n",
           o.conns, kWatches, kBufBytes, (peak_kb - base_kb) / 1024.0, span_s, kSampleS, (at_kb - base_kb) / 1024.0,
           (hwm_kb - base_kb) / 1024.0, (after_kb - base_kb) / 1024.0, getter.waits.longest().c_str(), put_ms.size(),
           kPuts, put_ok, put_ms.empty() ? "-" : std::to_string(int(std::lround(put_ms.front()))).c_str(),
           put_ms.empty() ? "-" : std::to_string(int(std::lround(put_ms.back()))).c_str(), closed, o.conns,
           load_before.c_str(), load_during.c_str(), cpu_line(cpu0, cpu1).c_str());
    // The last reply is the longest wait of a put: they come in order.
    printf("figures: put_replies=%zu put_last_ms=%s get_max_ms=%s %s load1=%s\n", put_ms.size(),
           int(put_ms.size()) < kPuts ? (">" + std::to_string(put_limit_ms)).c_str()
                                      : std::to_string(int(std::lround(put_ms.back()))).c_str(),
           getter.waits.max().c_str(), growth_figures(peak_kb - base_kb, kRegBoundMiB, capped, "of_reg_bound").c_str(),
           load1(load_during).c_str());
    fflush(stdout);
    return 0;
}
// ---------------------------------------------------------------- the reg-watchers shape
// Watchers that never read fill the registry's budget with the answers of
// their parked watches once the range changes; watchers that do read watch
// the same range again as soon as they are answered, each from the last
// generation it heard of, while a writer puts a change into the range now
// and then. How long a change takes to reach the reading watchers, and
// whether they hear "no change" of a range that changed, tells whether
// the registry serves them beside the others.
int reg_watchers(const Options& o, const Cluster& c) {
    constexpr int kWatchS = 10;  // the reading watchers' time-out
    constexpr int kKeys = 16;
    constexpr int kTailS = 15;  // after the last put, for its news to reach every reading watcher
    const Bytes get = kv_frame(KV_OP_GET, lc_record_key(LC_SVC_MDS, c.fs_id), 0, 1);
    const uint64_t gen0 = reg_generation(c, get);
    uint64_t parked = 0;
    std::vector<int> parkers = park_watchers(c, o.conns, gen0, &parked);
    long base_kb = proc_kb(c.pid, "VmRSS");
    std::string load_before = load_line();
    printf("generation %llu; %d never-reading watchers, %d watches each (%llu parked); %d reading watchers "
           "(time-out %d s); puts of %d bytes, %d at once, then one every %d ms for %d s; baseline VmRSS %.1f MB\n",
           (unsigned long long)gen0, o.conns, kWatches, (unsigned long long)parked, o.watchers, kWatchS,
           o.put_bytes, o.put_burst, o.put_ms, o.seconds, base_kb / 1024.0);
    fflush(stdout);

    struct Put {
        double sent_ms = 0, reply_ms = -1;  // -1: no reply
        uint64_t gen = 0;
        bool ok = false;
    };
    struct Answer {
        double ms;
        uint32_t status;
        uint64_t after, gen;  // the generation watched after, and the answer's
        bool stale;  // the registry no longer knows what changed since `after`
    };
    std::vector<Put> puts;
    std::vector<std::vector<Answer>> answers(size_t(o.watchers));
    std::vector<std::atomic<uint64_t>> heard(size_t(o.watchers));
    std::atomic<uint64_t> last_put_gen{0};
    std::atomic<bool> stop{false}, writing{true};
    std::atomic<int> lost{0};
    std::vector<int> wfds = connect_n(c.registry, o.watchers);
    CpuTimes cpu0 = cpu_times(c.pid);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wfds.size(); i++) {
        heard[i] = gen0;
        threads.emplace_back([&, i] {
            uint64_t after = gen0, x = 0;
            Bytes rep;
            while (!stop.load()) {
                Bytes f = kv_item_frame(KV_OP_WATCH, kWatchStart, kWatchEnd, ++x, kWatchS, after);
                if (!send_all(wfds[i], f) ||
                    !read_frame(wfds[i], &rep, Clock::now() + std::chrono::seconds(kWatchS + 60)) ||
                    rep.size() < KVSTORE_HDR_SIZE) {
                    if (!stop.load()) lost++;
                    return;
                }
                Answer a{ms_since(t0), tarn_wire_get_u32(rep.data(), KVSTORE_OFF_STATUS), after,
                         tarn_wire_get_u64(rep.data(), KVSTORE_OFF_GENERATION),
                         (tarn_wire_get_u32(rep.data(), KVSTORE_OFF_FLAGS) & KV_FLAG_STALE) != 0};
                answers[i].push_back(a);
                if (a.status == KV_STATUS_OK) heard[i] = after = a.gen;
                else if (a.status != KV_STATUS_NO_CHANGE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    std::thread writer([&] {
        int fd = connect_port(c.registry);
        Bytes rep;
        auto send_put = [&](int i) {
            char key[32];
            snprintf(key, sizeof key, "%s%02d", kWatchStart.c_str(), i % kKeys);
            Put p;
            p.sent_ms = ms_since(t0);
            puts.push_back(p);
            return send_all(fd, kv_item_frame(KV_OP_PUT, key, std::string(size_t(o.put_bytes), char('a' + i % 26)),
                                              uint64_t(i + 1)));
        };
        auto take_reply = [&](Put& p) {
            if (!read_frame(fd, &rep, Clock::now() + std::chrono::milliseconds(o.probe_timeout_ms)) ||
                rep.size() < KVSTORE_HDR_SIZE)
                return false;
            p.reply_ms = ms_since(t0);
            p.gen = tarn_wire_get_u64(rep.data(), KVSTORE_OFF_GENERATION);
            p.ok = tarn_wire_get_u32(rep.data(), KVSTORE_OFF_STATUS) == KV_STATUS_OK;
            if (p.ok) last_put_gen = p.gen;
            return true;
        };
        // The burst first, pipelined: answers built after it hold a value
        // of every key of the range.
        bool ok = true;
        for (int i = 0; i < o.put_burst && ok; i++) ok = send_put(i);
        for (int i = 0; i < o.put_burst && ok; i++) ok = take_reply(puts[size_t(i)]);
        for (int k = 1; ok && int64_t(k) * o.put_ms <= int64_t(o.seconds) * 1000; k++) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(int64_t(k) * o.put_ms));
            ok = send_put(o.put_burst + k - 1) && take_reply(puts.back());
        }
        close(fd);
        writing = false;
    });

    // Every second until the writer is done and every reading watcher has
    // heard of its last put, or the tail is over.
    long peak_kb = base_kb;
    std::string trace;
    double written_s = -1;
    bool capped = false;
    for (int sec = 1;; sec++) {
        capped = close_past_cap(o, c, base_kb, t0 + std::chrono::seconds(sec), &peak_kb, parkers, capped);
        std::this_thread::sleep_until(t0 + std::chrono::seconds(sec));
        sample_rss(c, base_kb, &peak_kb, &trace);
        if (writing.load()) continue;
        if (written_s < 0) written_s = sec;
        bool all = true;
        for (auto& h : heard) all = all && h.load() >= last_put_gen.load();
        if (all || sec >= written_s + kTailS) break;
    }
    stop = true;
    writer.join();
    std::string st;
    uint64_t parked_end = lc_ctl_request(c.ctl, "status", &st, 1000) == 0
                              ? json_num(st, "parked_watches", st.find("\"registry\":{"))
                              : 0;
    for (int fd : wfds) shutdown(fd, SHUT_RDWR);  // ends the watches in flight
    for (auto& t : threads) t.join();
    for (int fd : wfds) close(fd);
    std::string load_during = load_line();
    CpuTimes cpu1 = cpu_times(c.pid);
    int closed = seen_closed(parkers);
    for (int w : parkers) close(w);

    // A change's delay: from the put of the oldest change a watcher had not
    // heard of to the answer that told it. A "no change" counts as wrong
    // when a put into the range had been answered before it came.
    std::vector<double> delays;
    int nochange = 0, wrong = 0, errors = 0, missed = 0, stale = 0;
    for (size_t i = 0; i < answers.size(); i++) {
        for (const Answer& a : answers[i]) {
            auto p = std::find_if(puts.begin(), puts.end(), [&](const Put& q) { return q.ok && q.gen > a.after; });
            if (a.status == KV_STATUS_OK) {
                stale += a.stale;
                if (p != puts.end()) delays.push_back(a.ms - p->sent_ms);
            } else if (a.status == KV_STATUS_NO_CHANGE) {
                nochange++;
                if (p != puts.end() && p->reply_ms < a.ms) wrong++;
            } else {
                errors++;
            }
        }
        if (heard[i].load() < last_put_gen.load()) missed++;
    }
    Spread d = spread(delays);
    double put_max = 0;
    int put_ok = 0;
    for (const Put& p : puts) {
        put_max = std::max(put_max, p.reply_ms < 0 ? o.probe_timeout_ms : p.reply_ms - p.sent_ms);
        put_ok += p.ok;
    }
    bool put_lost = !puts.empty() && puts.back().reply_ms < 0;
    printf("RSS growth per second (MB):%s\n", trace.c_str());
    printf("registry's parked watches at the end (the reading watchers' included): %llu\n",
           (unsigned long long)parked_end);
    printf("reg-watchers: %d never-reading watchers x %d watches (%d seen closed by the registry); %d reading "
           "watchers: %zu changes heard (%d of them as stale), delay median %.0f max %.0f ms; %d no-change answers, "
           "%d of them to a range that had changed; %d errors; %d lost connection; %d had not heard of the last put at the end; puts %d "
           "ok of %zu, longest reply %s%.0f ms; RSS growth peak %+.1f MB (%.2f of the registry's bound); load before "
           "%s, during %s; during it %s\n",
           o.conns, kWatches, closed, o.watchers, d.n, stale, d.med, d.max, nochange, wrong, errors, lost.load(), missed,
           put_ok, puts.size(), put_lost ? "over " : "", put_max, (peak_kb - base_kb) / 1024.0,
           (peak_kb - base_kb) / 1024.0 / kRegBoundMiB, load_before.c_str(), load_during.c_str(),
           cpu_line(cpu0, cpu1).c_str());
    printf("figures: delay_med_ms=%.0f delay_max_ms=%.0f heard=%zu stale=%d nochange=%d nochange_changed=%d "
           "missed=%d put_max_ms=%s%.0f %s load1=%s\n",
           d.med, d.max, d.n, stale, nochange, wrong, missed, put_lost ? ">" : "", put_max,
           growth_figures(peak_kb - base_kb, kRegBoundMiB, capped, "of_reg_bound").c_str(),
           load1(load_during).c_str());
    fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------- the ds-idle shape
// What a DS costs while nothing can move: fillers that pipelined enough
// reads to fill its budget and never read hold it full, and waiters with
// one no-op each wait for room. The cluster's CPU time over the window is
// what the waiting costs the server. The stall close ends fillers whose
// replies have not moved for 10 s while others wait, and a close lets
// others in: the window's CPU is given up to the first close as well as
// over the whole window.
int ds_idle(const Options& o, const Cluster& c) {
    const double tick = double(sysconf(_SC_CLK_TCK));
    DsTarget t = make_read_file(c);
    Bytes batch;
    for (int i = 0; i < o.reads; i++) {
        Bytes f = ds_read_all(t, uint64_t(i + 1));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    double idle0 = proc_ticks("/proc/" + std::to_string(c.pid) + "/stat");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double idle_cpu = (proc_ticks("/proc/" + std::to_string(c.pid) + "/stat") - idle0) / tick / 2;
    long base_kb = proc_kb(c.pid, "VmRSS");
    std::string load_before = load_line();
    printf("shape ds-idle target port %u: %d fillers each pipelining %d reads of %u bytes, receive buffer %s; %d "
           "waiters; baseline VmRSS %.1f MB, idle cluster CPU %.3f s/s, load %s\n",
           unsigned(t.port), o.conns, o.reads, kReadBytes,
           o.rcvbuf ? std::to_string(o.rcvbuf).c_str() : "the kernel's", o.waiters, base_kb / 1024.0, idle_cpu,
           load_before.c_str());
    fflush(stdout);

    auto t_setup = Clock::now();
    std::vector<int> fillers = connect_n(t.port, o.conns, o.rcvbuf, [&batch](int) { return batch; });
    // Settled: the cluster's memory still for a second, or 8 s gone.
    long last_kb = proc_kb(c.pid, "VmRSS");
    for (int still = 0; still < 2 && ms_since(t_setup) < 8000;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long kb = proc_kb(c.pid, "VmRSS");
        still = std::labs(kb - last_kb) < 1024 && ms_since(t_setup) >= 2000 ? still + 1 : 0;
        last_kb = kb;
    }
    std::vector<int> waiters = connect_n(t.port, o.waiters, 0, [](int i) { return ds_noop(uint64_t(i + 1)); });
    if (o.waiters) std::this_thread::sleep_for(std::chrono::seconds(1));
    double setup_s = ms_since(t_setup) / 1000.0;

    // The window: the cluster's CPU and the DS's open connections each second.
    CpuTimes cpu0 = cpu_times(c.pid);
    const std::string stat = "/proc/" + std::to_string(c.pid) + "/stat";
    double ticks0 = proc_ticks(stat), ticks_before_close = -1, last_ticks = ticks0;
    int open_start = held_by_server(t.port, nullptr), open_now = open_start, first_close = -1;
    auto w0 = Clock::now();
    std::string trace;
    long peak_kb = last_kb;
    for (int sec = 1; sec <= o.seconds; sec++) {
        std::this_thread::sleep_until(w0 + std::chrono::seconds(sec));
        double ticks = proc_ticks(stat);
        long kb = proc_kb(c.pid, "VmRSS");
        if (kb < 0) die("the cluster process is gone");
        peak_kb = std::max(peak_kb, kb);
        open_now = held_by_server(t.port, nullptr);
        if (first_close < 0 && open_now < open_start) {
            first_close = sec;
            ticks_before_close = last_ticks;
        }
        last_ticks = ticks;
        char b[64];
        snprintf(b, sizeof b, " %.2f/%d", (ticks - ticks0) / tick / sec, open_now);
        trace += b;
    }
    double window_s = ms_since(w0) / 1000.0;
    double cpu_all = (proc_ticks(stat) - ticks0) / tick / window_s;
    // Up to the end of the second before the one in which the first close came.
    double cpu_pre = first_close < 0 ? cpu_all
                     : first_close == 1 ? -1
                                        : (ticks_before_close - ticks0) / tick / (first_close - 1);
    char pre[32] = "-";
    if (cpu_pre >= 0) snprintf(pre, sizeof pre, "%.3f", cpu_pre);
    std::string load_during = load_line();
    CpuTimes cpu1 = cpu_times(c.pid);

    int answered = 0, gone = 0;
    for (int w : waiters) {
        uint8_t b;
        ssize_t n = recv(w, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) answered++;
        else if (n == 0 || errno != EAGAIN) gone++;
    }
    int fillers_closed = seen_closed(fillers);
    for (int w : waiters) close(w);
    for (int f : fillers) close(f);
    printf("setup %.1f s; each second of the window: the cluster's CPU s/s since its start / the DS's open "
           "connections:%s\n",
           setup_s, trace.c_str());
    printf("ds-idle: %d fillers x %d reads, %d waiters; cluster CPU %.3f s/s over %.0f s (%s until the second of the first "
           "close, which came in second %s; idle cluster %.3f); the DS's connections %d at the start, %d at the end "
           "(fillers that saw their close %d); waiters answered %d, closed %d; RSS growth %+.1f MB, peak %+.1f MB; "
           "load before %s, during %s; during it %s\n",
           o.conns, o.reads, o.waiters, cpu_all, window_s, pre,
           first_close < 0 ? "none" : std::to_string(first_close).c_str(), idle_cpu, open_start, open_now,
           fillers_closed, answered, gone, (last_kb - base_kb) / 1024.0, (peak_kb - base_kb) / 1024.0,
           load_before.c_str(), load_during.c_str(), cpu_line(cpu0, cpu1).c_str());
    printf("figures: cpu_pre_close=%s cpu_window=%.3f first_close_s=%s closed=%d waiters_answered=%d rss_mb=%.1f "
           "load1=%s\n",
           pre, cpu_all,
           first_close < 0 ? "-" : std::to_string(first_close).c_str(), open_start - open_now, answered,
           (peak_kb - base_kb) / 1024.0, load1(load_during).c_str());
    fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------- the lock server's and a DS's small requests
// Lock-server frames of the probe's own callers.
Bytes ls_br(uint32_t type, uint64_t fs_id, uint64_t fh, const std::string& caller, uint64_t start, uint32_t flavour,
            uint64_t xid) {
    Bytes b = lsframes::br_frame({.type = type, .caller = caller, .fs_id = fs_id, .fh = fh, .owner_id = 1,
                                  .start = start, .len = 16, .lock_type = LS_LOCK_WRITE, .flavour = flavour});
    put_xid(b, xid);
    return b;
}

bool ls_handled(const Bytes& r) { return r.size() >= LS_REPLY_STATUS_BYTES && lsframes::herr(r) == 0; }

// The cluster's VmRSS every 100 ms, on a thread of its own, from start()
// to stop(): its peak over a run whose end waits on requests.
struct RssPeak {
    std::atomic<long> peak_kb{0};
    std::atomic<bool> done{false};
    std::thread th;
    void start(pid_t pid) {
        peak_kb = proc_kb(pid, "VmRSS");
        th = std::thread([this, pid] {
            while (!done.load()) {
                peak_kb = std::max(peak_kb.load(), proc_kb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    long stop() {
        done = true;
        if (th.joinable()) th.join();
        return peak_kb.load();
    }
};

// The begun peers the server has closed by the end: counted a second after
// the last request was answered, so that closes made with the room that
// answered it have come.
int closed_by_server(uint16_t port, const std::vector<int>& fds) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return int(fds.size()) - held_by_server(port, &fds);
}

// How many of `fds` the cluster's log says a server closed for a stall
// (replies or a begun frame that did not move for the stall time-out
// while others waited for room) and for the frame deadline (a frame still
// not whole); "-" when there is no log to read.
std::pair<std::string, std::string> closes_logged(const Cluster& c, const std::vector<int>& fds) {
    FILE* f = fopen((c.dir + "/cluster.log").c_str(), "r");
    if (!f) return {"-", "-"};
    std::vector<unsigned> ports = local_ports(fds);
    int stall = 0, deadline = 0;
    char line[2048];
    while (fgets(line, sizeof line, f)) {
        const char* at = strstr(line, "closing server connection");
        const char* from = at ? strstr(at, " from ") : nullptr;
        unsigned port = 0;
        if (!from || sscanf(from, " from %*[^:]:%u", &port) != 1 ||
            !std::binary_search(ports.begin(), ports.end(), port))
            continue;
        stall += strstr(from, " not moved for ") != nullptr;
        deadline += strstr(from, " is still not whole") != nullptr;
    }
    fclose(f);
    return {std::to_string(stall), std::to_string(deadline)};
}

// Every second until `until`, how many of `fds` the server at `port` still
// holds, appended to `*trace`; the second of the first close in
// `*first_close` (-1 while none).
void trace_held(uint16_t port, const std::vector<int>& fds, Clock::time_point t0, Clock::time_point until,
                std::string* trace, int* first_close) {
    for (int sec = 1; t0 + std::chrono::seconds(sec) <= until; sec++) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(sec));
        int held = held_by_server(port, &fds);
        if (*first_close < 0 && held < int(fds.size())) *first_close = sec;
        *trace += " " + std::to_string(held);
    }
}

// The span of a shape whose peers press on the server at `port` while
// requests are asked beside them: the load and CPU before and during it,
// the cluster's VmRSS peak from begin() to end(), and each second of the
// window how many of the peers the server still holds.
struct Window {
    const Cluster& c;
    uint16_t port;
    const std::vector<int>& peers;
    long base_kb, peak_kb = 0;
    std::string load_before, load_during, trace;
    CpuTimes cpu0, cpu1;
    RssPeak rss;
    Clock::time_point t0;
    double span_s = 0;
    int first_close = -1;
    std::atomic<bool> stop{false};  // the asks' end

    Window(const Cluster& cl, uint16_t p, const std::vector<int>& fds)
        : c(cl), port(p), peers(fds), base_kb(proc_kb(cl.pid, "VmRSS")), load_before(load_line()) {}
    void begin(bool sample_rss) {
        cpu0 = cpu_times(c.pid);
        if (sample_rss) rss.start(c.pid);
        t0 = Clock::now();
    }
    // The window's `seconds`, traced; then the asks stop.
    void run(int seconds) {
        trace_held(port, peers, t0, t0 + std::chrono::seconds(seconds), &trace, &first_close);
        stop = true;
    }
    // Once every request has ended.
    void end() {
        span_s = ms_since(t0) / 1000.0;
        load_during = load_line();
        cpu1 = cpu_times(c.pid);
        peak_kb = rss.stop();
    }
    double grown_mb() const { return (peak_kb - base_kb) / 1024.0; }
    std::string first() const { return first_close < 0 ? "-" : std::to_string(first_close); }
    std::string loads() const {
        return "load before " + load_before + ", during " + load_during + "; during it " + cpu_line(cpu0, cpu1);
    }
};

// Connections that pipeline searches, the lock server's largest replies
// (a page of as many held locks as its largest frame takes), and never
// read; beside them a fresh connection's lock test every --probe-ms. What
// the test waits, and how many of the searchers the server closes (its
// stall close ends a connection whose replies have not moved for 10 s
// while another waits).
int ls_searchers(const Options& o, const Cluster& c) {
    if (!c.ls) die("the cluster has no lock server");
    // Locks enough for a first page as large as the largest reply: each
    // entry is 120 bytes and the caller's name.
    constexpr int kLocks = 1200, kBatch = 100;
    constexpr uint64_t kFillFh = 0x5eac;
    int fd = connect_port(c.ls);
    uint64_t x = 1;
    int granted = 0;
    for (int at = 0; at < kLocks; at += kBatch) {
        Bytes batch;
        for (int i = at; i < at + kBatch; i++) {
            Bytes f = ls_br(LS_MSG_TAKE, c.fs_id, kFillFh, "probe-fill", uint64_t(i) * 32, LS_FLAVOUR_WINDOWS, x++);
            batch.insert(batch.end(), f.begin(), f.end());
        }
        if (!send_all(fd, batch)) die("the lock takes could not be sent");
        Bytes r;
        for (int i = 0; i < kBatch; i++) {
            if (!read_frame(fd, &r, Clock::now() + std::chrono::seconds(30))) die("no reply to a lock take");
            granted += ls_handled(r) && lsframes::status(r) == ls_granted;
        }
    }
    Bytes search = lsframes::search_frame(0, 0, 1u << 20);
    Bytes page = round_trip(fd, search);
    close(fd);
    if (!ls_handled(page)) die("the search was refused");
    Attack attack;
    for (uint64_t k = 1; attack.unit.size() < 64 * 1024; k++) {
        put_xid(search, k);
        attack.unit.insert(attack.unit.end(), search.begin(), search.end());
    }
    attack.fds = connect_n(c.ls, o.conns);
    std::vector<int> searchers = attack.fds;
    Window w(c, c.ls, searchers);
    printf("shape ls-searchers lock server port %u: %d locks held (%d asked), a search's reply %zu bytes (%u locks); "
           "%d searchers pipelining searches of %zu bytes, never reading; a fresh connection's lock test every %d ms "
           "for %d s, time-out %d ms; load %s\n",
           unsigned(c.ls), granted, kLocks, page.size(), ls_wire_get_u32(page.data(), LS_SRCH_R_COUNT), o.conns,
           search.size(), o.probe_ms, o.seconds, o.probe_timeout_ms, w.load_before.c_str());
    fflush(stdout);

    Asks tests(c.ls, o.probe_timeout_ms, [&c](uint64_t xid) { return ls_test(c.fs_id, xid); }, ls_handled);
    tests.every_ms = tests.delay_ms = o.probe_ms;
    w.begin(false);
    attack.start();
    tests.start(w.stop);
    w.run(o.seconds);
    tests.finish();
    int closed = o.conns - held_by_server(c.ls, &searchers);
    w.end();
    uint64_t sent = attack.bytes.load();
    attack.end();

    printf("searchers the server holds, each second:%s\n", w.trace.c_str());
    printf("%s\n", tests.waits.text("fresh connection's lock test").c_str());
    printf("ls-searchers: %d searchers (wrote %.1f MB), %d closed by the server (first in second %s); fresh "
           "connection's lock test median %s ms, max %s ms, first %s ms, %d unanswered; %s\n",
           o.conns, sent / 1048576.0, closed, w.first().c_str(), tests.waits.med().c_str(), tests.waits.max().c_str(),
           tests.waits.first().c_str(), tests.waits.unanswered(), w.loads().c_str());
    printf("figures: %s test_first_ms=%s searchers_closed=%d unanswered=%d load1=%s\n",
           tests.waits.figures("test").c_str(), tests.waits.first().c_str(), closed, tests.waits.unanswered(),
           load1(w.load_during).c_str());
    fflush(stdout);
    return 0;
}

// Peers that each begin a request, its header and 8 bytes, and send no
// more; with --answered N the last N of them after one answered round
// trip, as peers the server counts as readers. Beside them, until the
// window's end: a fresh connection's lock test every --probe-ms; a client
// holding a lock that takes it again (granted, nothing changes) every
// --probe-ms and frees it at the end; and --waiters clients, each answered
// once before, whose blocking takes of that lock come spread over the
// window (each answered "blocked", queued behind the holder). A begun
// frame declares the largest request the server takes (--declare max, as
// an unkind peer would) or the length of a real lock test (--declare lock).
int ls_halfframe(const Options& o, const Cluster& c) {
    if (!c.ls) die("the cluster has no lock server");
    constexpr uint64_t kHeldFh = 0x401d;
    constexpr size_t kBegun = 32;  // the runtime's 24-byte header and 8 bytes
    const int timeout_ms = o.probe_timeout_ms;
    uint64_t x = 1;

    int holder = connect_port(c.ls);
    Bytes r = round_trip(holder, ls_br(LS_MSG_TAKE, c.fs_id, kHeldFh, "probe-holder", 0, LS_FLAVOUR_POSIX, x++));
    if (!ls_handled(r) || lsframes::status(r) != ls_granted) die("the holder's lock was not granted");
    std::vector<int> waiters = connect_n(c.ls, o.waiters);
    for (int wfd : waiters)
        if (!ls_handled(round_trip(wfd, ls_test(c.fs_id, x++)))) die("a waiter's test was refused");
    Attack peers;
    peers.unit = ls_test(c.fs_id, 1);
    const uint32_t declared = o.declare == "max" ? LS_MAX_MSG : uint32_t(peers.unit.size());
    ls_wire_put_u32(peers.unit.data(), LS_HDR_LENGTH, declared);
    peers.unit.resize(kBegun);
    peers.repeat = false;
    peers.fds = connect_n(c.ls, o.conns);
    for (int i = o.conns - o.answered; i < o.conns; i++)
        if (!ls_handled(round_trip(peers.fds[size_t(i)], ls_test(c.fs_id, x++)))) die("a peer's test was refused");
    Window w(c, c.ls, peers.fds);
    printf("shape ls-halfframe lock server port %u: %d peers each sending %zu bytes of a request declaring %u bytes "
           "(%s), the last %d after one answered round trip; a holder of a lock, %d waiters; a fresh connection's "
           "lock test and the holder's take every %d ms for %d s, time-out %d ms; baseline VmRSS %.1f MB, load %s\n",
           unsigned(c.ls), o.conns, kBegun, declared,
           o.declare == "max" ? "the largest the server takes" : "a lock test's",
           o.answered, o.waiters, o.probe_ms, o.seconds, timeout_ms, w.base_kb / 1024.0, w.load_before.c_str());
    fflush(stdout);

    w.begin(true);
    peers.start();
    Asks tests(c.ls, timeout_ms, [&c](uint64_t xid) { return ls_test(c.fs_id, xid); }, ls_handled);
    tests.every_ms = o.probe_ms;
    tests.start(w.stop);
    // The holder asks one request at a time, as a client waits for its
    // reply; its last is the free.
    auto lock_req = [&c](uint32_t type) {
        return [&c, type](uint64_t k) { return ls_br(type, c.fs_id, kHeldFh, "probe-holder", 0, LS_FLAVOUR_POSIX, k); };
    };
    Asks held(c.ls, timeout_ms, lock_req(LS_MSG_TAKE),
              [](const Bytes& rep) { return ls_handled(rep) && lsframes::status(rep) == ls_granted; });
    held.kept = true;
    held.fd = holder;
    held.last = lock_req(LS_MSG_FREE);
    held.every_ms = o.probe_ms;
    held.delay_ms = 1500;
    held.first_xid = 1000;
    held.start(w.stop);
    Waits queued;
    queued.timeout_ms = timeout_ms;
    std::vector<std::thread> waiter_th;
    for (size_t i = 0; i < waiters.size(); i++) {
        auto due =
            w.t0 + std::chrono::milliseconds(1000 + int64_t(i) * (o.seconds * 1000 - 2000) / int64_t(waiters.size()));
        waiter_th.emplace_back([&, i, due] {
            while (!w.stop.load() && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (w.stop.load()) return;
            auto a0 = Clock::now();
            Bytes rep;
            uint64_t k = 5000 + i;
            Bytes req = ls_br(LS_MSG_BLOCKING_TAKE, c.fs_id, kHeldFh, "probe-waiter-" + std::to_string(i), 0,
                              LS_FLAVOUR_POSIX, k);
            int rc = ask(waiters[i], req, k, a0 + std::chrono::milliseconds(timeout_ms), &rep);
            queued.add(rc, ms_since(a0), rc == 0 && ls_handled(rep) && lsframes::status(rep) == ls_blocked, i);
        });
    }
    w.run(o.seconds);
    tests.finish();
    held.finish();
    for (std::thread& t : waiter_th) t.join();
    int closed = closed_by_server(c.ls, peers.fds);
    w.end();
    peers.end();
    for (int wfd : waiters) close(wfd);

    const Waits& freed = held.last_waits;
    auto [unanswered, wrong] = failures({&tests.waits, &held.waits, &freed, &queued});
    printf("begun peers the server holds, each second of the window:%s\n", w.trace.c_str());
    printf("%s\n%s\n%s\n%s\n", tests.waits.text("fresh connection's lock test").c_str(),
           held.waits.text("holder's take").c_str(), freed.text("holder's free").c_str(),
           queued.text("waiters' blocking takes").c_str());
    printf("ls-halfframe: %d begun peers declaring %u bytes (%d answered before), %d closed by the server by the end "
           "(%.0f s; first in second %s of the window); fresh connection's lock test median %s max %s ms; holder's take "
           "median %s max %s ms, its free %s ms; %d waiters' blocking takes median %s max %s ms; %d requests unanswered, "
           "%d answered wrongly; %s\n",
           o.conns, declared, o.answered, closed, w.span_s, w.first().c_str(), tests.waits.med().c_str(),
           tests.waits.max().c_str(), held.waits.med().c_str(), held.waits.max().c_str(), freed.max().c_str(),
           o.waiters, queued.med().c_str(), queued.max().c_str(), unanswered, wrong, w.loads().c_str());
    printf("figures: %s %s free_ms=%s %s unanswered=%d wrong=%d closed=%d rss_peak_mb=%.1f load1=%s\n",
           tests.waits.figures("test").c_str(), held.waits.figures("holder").c_str(), freed.max().c_str(),
           queued.figures("waiter").c_str(), unanswered, wrong, closed, w.grown_mb(), load1(w.load_during).c_str());
    fflush(stdout);
    return 0;
}

// A client on a slow link beside the begun peers, from `at`, on two
// connections of its own: a 1-MiB write sent at 64 KiB/s, its wait from
// the first byte to the reply; and two 4-MiB reads sent at once whose
// replies it reads at 200 KiB/s, each read's wait from the send to its
// reply's last byte. Slow but moving all along: a server must not take
// either for a peer that holds its room.
void slow_client(const DsTarget& t, Clock::time_point at, int timeout_ms, Waits* write, Waits* reads) {
    constexpr double kWriteRate = 64 * 1024, kReadRate = 200 * 1024;
    constexpr uint32_t kWriteBytes = 1u << 20;
    std::thread writer([&] {
        std::this_thread::sleep_until(at);
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int fd = try_connect(t.port, timeout_ms);
        auto a0 = Clock::now();
        Pace pace{kWriteRate};
        Bytes rep;
        // Past the bytes the reads read.
        Bytes w = ds_write(1, t.token, t.file_id, 2 * uint64_t(kReadBytes), kWriteBytes);
        int rc = fd < 0 || !move_exact(fd, w.data(), w.size(), true, deadline, &pace)
                     ? (Clock::now() >= deadline ? -1 : -2)
                     : await_reply(fd, 1, deadline, &rep);
        write->add(rc, ms_since(a0), rc == 0 && is_write_reply(rep, kWriteBytes), 1);
        if (fd >= 0) close(fd);
    });
    std::this_thread::sleep_until(at);
    auto a0 = Clock::now(), deadline = a0 + std::chrono::milliseconds(timeout_ms);
    int fd = try_connect(t.port, timeout_ms);
    Bytes two = ds_read_all(t, 1), second = ds_read_all(t, 2), rep;
    two.insert(two.end(), second.begin(), second.end());
    Pace pace{kReadRate};
    int rc = fd < 0 || !send_all(fd, two) ? -2 : 0;
    // In whichever order the replies come.
    for (std::vector<uint64_t> left = {1, 2}; !left.empty();) {
        if (rc == 0 && !read_frame(fd, &rep, deadline, &pace)) rc = Clock::now() >= deadline ? -1 : -2;
        auto it = std::find(left.begin(), left.end(), rc ? left.front() : tarn_wire_get_u64(rep.data(), TARN_MSG_XID));
        if (it == left.end()) continue;
        reads->add(rc, ms_since(a0), rc == 0 && is_read_reply(rep.data(), uint32_t(rep.size())), *it);
        left.erase(it);
    }
    if (fd >= 0) close(fd);
    writer.join();
}

// Peers that each begin a frame, the first 40 bytes of a 4-MiB read, and
// send no more; beside them, until the window's end, a fresh connection's
// no-op, 4-MiB read and 1-MiB write (sent whole at once) every --probe-ms,
// and a connection answered a read before the peers began reading 4 MiB
// every --probe-ms. ds-slowframe: the peers begin a read or a write with
// as many bytes as --frame and --begun say, at --send-rate if given, and
// drip one more every --drip-ms; with --await-replies they are honest
// writers instead, each sending its frame whole at --send-rate and the
// next once the reply has come; with --honest a slow client asks beside
// them. Every write, the peers' included, goes to the same MiB of the
// file: the DS keeps file data in memory, and what writers leave there is
// no part of what the server holds for its peers.
int ds_halfframe(const Options& o, const Cluster& c) {
    constexpr uint32_t kPeerWrite = 1u << 20;
    const bool slow = o.shape == "ds-slowframe";
    const int timeout_ms = o.probe_timeout_ms;
    DsTarget t = make_read_file(c);
    int warm = connect_port(t.port);
    round_trip(warm, ds_read_all(t, 1));
    Attack peers;
    peers.unit = o.frame == "write" ? ds_write(1, t.token, t.file_id, 2 * uint64_t(kReadBytes), kPeerWrite)
                                    : ds_read_all(t, 1);
    peers.burst = o.begun > 0 ? std::min(peers.unit.size(), size_t(o.begun))
                              : peers.unit.size() - std::min(peers.unit.size() - 1, size_t(-o.begun));
    peers.repeat = false;
    peers.drip_ms = o.drip_ms;
    peers.rate = o.send_rate;
    peers.await_replies = o.await_replies;
    peers.timeout_ms = timeout_ms;
    peers.good = [&o](const Bytes& r) {
        return o.frame == "write" ? is_write_reply(r, kPeerWrite) : is_read_reply(r.data(), uint32_t(r.size()));
    };
    peers.fds = connect_n(t.port, o.conns);
    Window w(c, t.port, peers.fds);
    char what[320];
    const std::string rate = o.send_rate > 0 ? " at " + std::to_string(int64_t(o.send_rate)) + " B/s" : "";
    if (o.await_replies)
        snprintf(what, sizeof what, "%ss of %u bytes (a frame of %zu) one after another%s, each once the last was "
                 "answered", o.frame.c_str(), o.frame == "write" ? kPeerWrite : kReadBytes, peers.unit.size(),
                 rate.c_str());
    else if (slow)
        snprintf(what, sizeof what, "the first %zu bytes of a %s of %u bytes (a frame of %zu)%s%s", peers.burst,
                 o.frame.c_str(), o.frame == "write" ? kPeerWrite : kReadBytes, peers.unit.size(), rate.c_str(),
                 o.drip_ms ? (", then one more every " + std::to_string(o.drip_ms) + " ms").c_str() : "");
    else
        snprintf(what, sizeof what, "the first %zu bytes of a read of %u bytes", peers.burst, kReadBytes);
    printf("shape %s DS port %u: %d peers each sending %s; a fresh connection's no-op, 4-MiB read and 1-MiB "
           "write, and an "
           "answered connection's read, every %d ms for %d s%s, time-out %d ms; baseline VmRSS %.1f MB, load %s\n",
           o.shape.c_str(), unsigned(t.port), o.conns, what, o.probe_ms, o.seconds,
           o.honest ? "; a write sent at 64 KiB/s and two reads read at 200 KiB/s" : "", timeout_ms,
           w.base_kb / 1024.0, w.load_before.c_str());
    fflush(stdout);

    w.begin(true);
    peers.start();
    auto read = [&t](uint64_t xid) { return ds_read_all(t, xid); };
    auto read_ok = [](const Bytes& r) { return is_read_reply(r.data(), uint32_t(r.size())); };
    Asks noops(t.port, timeout_ms, ds_noop,
               [](const Bytes& r) { return tarn_wire_get_u32(r.data(), TARN_REPLY_STATUS) == TARN_DS_OK; });
    Asks reads(t.port, timeout_ms, read, read_ok), warm_reads(t.port, timeout_ms, read, read_ok);
    Asks writes(
        t.port, timeout_ms,
        [&t](uint64_t xid) { return ds_write(xid, t.token, t.file_id, 2 * uint64_t(kReadBytes), kPeerWrite); },
        [](const Bytes& r) { return is_write_reply(r, kPeerWrite); });
    noops.every_ms = reads.every_ms = warm_reads.every_ms = writes.every_ms = o.probe_ms;
    reads.delay_ms = 1000 + o.probe_ms / 2;
    writes.delay_ms = 1000 + o.probe_ms * 3 / 4;
    warm_reads.kept = true;
    warm_reads.fd = warm;
    warm_reads.delay_ms = 1000 + o.probe_ms / 4;
    warm_reads.first_xid = 1000;
    for (Asks* a : {&noops, &reads, &warm_reads, &writes}) a->start(w.stop);
    Waits written, paced;
    written.timeout_ms = paced.timeout_ms = timeout_ms;
    std::thread honest;
    if (o.honest)
        honest = std::thread([&] { slow_client(t, w.t0 + std::chrono::seconds(1), timeout_ms, &written, &paced); });
    w.run(o.seconds);
    if (o.await_replies) peers.settle();
    for (Asks* a : {&noops, &reads, &warm_reads, &writes}) a->finish();
    if (honest.joinable()) honest.join();
    int closed = closed_by_server(t.port, peers.fds);
    w.end();
    auto [stall_closed, deadline_closed] = closes_logged(c, peers.fds);
    peers.end();
    const uint64_t sent = peers.bytes.load();
    const int peers_failed = peers.failed.load();

    auto [unanswered, wrong] =
        failures({&noops.waits, &reads.waits, &warm_reads.waits, &writes.waits, &written, &paced});
    printf("begun peers the server holds, each second of the window:%s; they sent %.2f MiB, %d of them failed\n",
           w.trace.c_str(), double(sent) / 1048576.0, peers_failed);
    printf("%s\n%s\n%s\n%s\n", noops.waits.text("fresh connection's no-op").c_str(),
           reads.waits.text("fresh connection's 4-MiB read").c_str(),
           writes.waits.text("fresh connection's 1-MiB write").c_str(),
           warm_reads.waits.text("answered connection's 4-MiB read").c_str());
    // The peers' requests when they await replies: a time-out counts as
    // longer than any answer, as in the other figures.
    const Waits& pw = peers.answers;
    std::vector<double> pms = pw.ms;
    pms.insert(pms.end(), size_t(pw.timed_out), 1e12);
    const Spread ps = spread(pms);
    auto fig = [&](double v) { return v >= 1e12 ? ">" + std::to_string(timeout_ms) : std::to_string(std::lround(v)); };
    if (o.await_replies)
        printf("peers' %ss: %zu answered, median %s p99 %s max %s ms; %d timed out (%d s), %d lost connection, %d "
               "wrong\n",
               o.frame.c_str(), pw.ms.size(), fig(ps.med).c_str(), fig(ps.p99).c_str(), fig(ps.max).c_str(),
               pw.timed_out, timeout_ms / 1000, pw.lost, pw.wrong);
    if (o.honest)
        printf("%s\n%s\n", written.text("write sent at 64 KiB/s").c_str(),
               paced.text("two reads read at 200 KiB/s").c_str());
    printf("%s: %d begun peers, %d closed by the server by the end (%.0f s; first in second %s of the window%s); "
           "fresh connection's no-op median %s max %s ms, 4-MiB read median %s max %s ms, 1-MiB write median %s max "
           "%s ms; answered connection's read median %s max %s ms; %d requests unanswered, %d answered wrongly; %s\n",
           slow ? "ds-slowframe" : "ds-halfframe", o.conns, closed, w.span_s, w.first().c_str(),
           slow ? ("; by the log " + stall_closed + " for a stall, " + deadline_closed + " at the frame deadline").c_str()
                : "",
           noops.waits.med().c_str(), noops.waits.max().c_str(), reads.waits.med().c_str(), reads.waits.max().c_str(),
           writes.waits.med().c_str(), writes.waits.max().c_str(), warm_reads.waits.med().c_str(),
           warm_reads.waits.max().c_str(), unanswered, wrong, w.loads().c_str());
    printf("figures: %s %s %s unanswered=%d wrong=%d closed=%d", noops.waits.figures("noop").c_str(),
           reads.waits.figures("read").c_str(), warm_reads.waits.figures("warm_read").c_str(), unanswered, wrong,
           closed);
    if (slow)
        printf(" stall_closed=%s deadline_closed=%s %s", stall_closed.c_str(), deadline_closed.c_str(),
               growth_figures(w.peak_kb - w.base_kb, kDsBoundMiB, false, "of_ds_bound").c_str());
    else
        printf(" rss_peak_mb=%.1f", w.grown_mb());
    if (o.honest)
        printf(" hwrite_ms=%s hwrite_ok=%d preads_ms=%s preads_whole=%d", written.max().c_str(), written.right(),
               paced.max().c_str(), paced.right());
    printf(" %s fwrite_unanswered=%d", writes.waits.figures("fwrite").c_str(), writes.waits.unanswered());
    if (o.await_replies)
        printf(" writers_med_ms=%s writers_p99_ms=%s writers_max_ms=%s writers_answered=%zu writers_unanswered=%d "
               "writers_wrong=%d writers_closed=%d",
               fig(ps.med).c_str(), fig(ps.p99).c_str(), fig(ps.max).c_str(), pw.ms.size(), pw.unanswered(), pw.wrong,
               closed);
    printf(" load1=%s\n", load1(w.load_during).c_str());
    fflush(stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Shapes of a thousand connections and more; the cluster inherits it.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // However long the servers stall, the run ends: the attack, the last
    // probe's time-out (twice: a lock holder's free follows its last take),
    // and the setup's own bounds.
    int limit_s = o.seconds + 2 * (o.probe_timeout_ms / 1000) + 150;
    std::thread([limit_s] {
        std::this_thread::sleep_for(std::chrono::seconds(limit_s));
        fprintf(stderr, "probe_server_memory: watchdog after %d s\n", limit_s);
        if (g_cluster && g_cluster->ours && g_cluster->pid > 0) kill(g_cluster->pid, SIGKILL);
        _exit(3);
    }).detach();

    Cluster c = start_cluster(o);
    printf("cluster pid %d dir %s registry %u mds %u ls %u fs_id %llx\n", int(c.pid), c.dir.c_str(),
           unsigned(c.registry), unsigned(c.mds), unsigned(c.ls), (unsigned long long)c.fs_id);

    auto end_cluster = [&c] {
        if (!c.ours) return;
        stop_cluster(c);
        if (g_cluster) g_cluster->pid = 0;
        std::error_code ec;
        std::filesystem::remove_all(c.dir, ec);
    };
    if (o.shape == "reg-watch" || o.shape == "reg-watchers" || o.shape == "ds-idle" || o.shape == "ls-searchers" ||
        o.shape == "ls-halfframe" || o.shape == "ds-halfframe" || o.shape == "ds-slowframe") {
        int rc = o.shape == "reg-watch"      ? reg_watch(o, c)
                 : o.shape == "reg-watchers" ? reg_watchers(o, c)
                 : o.shape == "ds-idle"      ? ds_idle(o, c)
                 : o.shape == "ls-searchers" ? ls_searchers(o, c)
                 : o.shape == "ls-halfframe" ? ls_halfframe(o, c)
                                             : ds_halfframe(o, c);
        end_cluster();
        return rc;
    }

    const std::string& s = o.shape;
    const std::string reg_key = lc_record_key(LC_SVC_MDS, c.fs_id);
    uint64_t fs_id = c.fs_id;
    uint16_t port = 0;
    std::function<Bytes(uint64_t)> probe_req;
    Attack attack;
    ReadLoad load;
    WriteLoad writes;
    if (s == "mds-pipe" || s == "ds-pipe" || s == "reg-pipe" || s == "ls-pipe") {
        std::function<Bytes(uint64_t)> one;
        if (s == "mds-pipe") {
            port = c.mds;
            one = [fs_id](uint64_t x) { return mds_get_fs_info(fs_id, x); };
        } else if (s == "ds-pipe") {
            port = some_ds_port(c);
            one = ds_noop;
        } else if (s == "reg-pipe") {
            port = c.registry;
            one = [reg_key](uint64_t x) { return kv_frame(KV_OP_GET, reg_key, 0, x); };
        } else {
            if (!c.ls) die("the cluster has no lock server");
            port = c.ls;
            one = [fs_id](uint64_t x) { return ls_test(fs_id, x); };
        }
        probe_req = one;
        for (uint64_t x = 1; attack.unit.size() < 64 * 1024; x++) {
            Bytes f = one(x);
            attack.unit.insert(attack.unit.end(), f.begin(), f.end());
        }
    } else if (s == "ds-begun") {
        port = some_ds_port(c);
        probe_req = ds_noop;
        // A write as large as the DS takes, its last byte never sent.
        attack.unit = ds_write(1, 0, 1, 0, TARN_DS_MAX_MSG - TARN_DS_WRITE_HDR_BYTES);
        attack.unit.pop_back();
        attack.repeat = false;
    } else if (s == "reg-begun") {
        port = c.registry;
        probe_req = [reg_key](uint64_t x) { return kv_frame(KV_OP_GET, reg_key, 0, x); };
        // A put as large as the registry's frame limit, its last byte never sent.
        std::string key = "/probe/begun";
        Bytes f = kv_frame(KV_OP_PUT, key,
                           uint32_t(size_t(LC_REG_MAX_FRAME) - size_t(KVSTORE_HDR_SIZE) - size_t(KVSTORE_ITEM_HDR_SIZE) - key.size()), 1);
        if (f.size() != size_t(LC_REG_MAX_FRAME)) die("the begun registry frame is not the largest");
        f.pop_back();
        attack.unit = f;
        attack.repeat = false;
    } else {  // ds-reads, ds-readers
        DsTarget t = make_read_file(c);
        port = t.port;
        probe_req = ds_noop;
        if (s == "ds-reads") {
            for (int i = 0; i < o.reads; i++) {
                Bytes f = ds_read_all(t, uint64_t(i + 1));
                attack.unit.insert(attack.unit.end(), f.begin(), f.end());
            }
            attack.repeat = false;
        }
        load.target = t;
        load.groups = o.groups;
        load.rate = o.read_rate;
        load.rcvbuf = o.rcvbuf;
        load.drain_ms = o.probe_timeout_ms;
        writes.target = t;
        writes.depth = o.write_depth;
        writes.timeout_ms = o.probe_timeout_ms;
    }
    const bool readers = s == "ds-readers";
    int conns = o.conns;
    if (readers) {
        std::string groups;
        conns = 0;
        for (const ReadGroup& g : o.groups) {
            groups += (groups.empty() ? "" : ", ") + g.name + ": " + std::to_string(g.conns) + " keeping " +
                      std::to_string(g.depth) + " reads" +
                      (g.stop_after ? " until they have read " + std::to_string(g.stop_after) + " bytes" : "");
            conns += g.conns;
        }
        printf("shape %s seconds %d target port %u: reads of %u bytes (%s), receive buffer %s, %s; %d writers "
               "keeping %d writes of %u bytes in flight\n",
               s.c_str(), o.seconds, unsigned(port), kReadBytes, groups.c_str(),
               o.rcvbuf ? std::to_string(o.rcvbuf).c_str() : "the kernel's",
               o.read_rate > 0 ? ("each reading at most " + std::to_string(int64_t(o.read_rate)) + " B/s").c_str()
                               : "reading as fast as they can",
               o.writers, o.write_depth, WriteLoad::kWriteBytes);
    } else
        printf("shape %s conns %d seconds %d target port %u unit %zu bytes%s\n", s.c_str(), o.conns, o.seconds,
               unsigned(port), attack.unit.size(), attack.repeat ? " (repeated)" : " (once)");

    // A reader connected (with one round trip) before the attack, and one
    // connected during it, each asking again once answered.
    Asks early(port, o.probe_timeout_ms, probe_req), late(port, o.probe_timeout_ms, probe_req);
    for (Asks* r : {&early, &late}) {
        r->kept = r->reconnect = true;
        r->every_ms = o.probe_ms;
        r->first_xid = 1000000;
    }
    early.delay_ms = 0;
    early.fd = connect_port(port);
    Bytes warmed;
    if (ask(early.fd, probe_req(999999), 999999, Clock::now() + std::chrono::milliseconds(o.probe_timeout_ms),
            &warmed) < 0)
        die("reader made before: no reply before the attack");
    (readers ? load.fds : attack.fds) = connect_n(port, conns);
    writes.fds = connect_n(port, readers ? o.writers : 0);

    // The baseline after the setup, with every connection open.
    CpuTimes cpu0 = cpu_times(c.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long base_kb = proc_kb(c.pid, "VmRSS");
    long hwm0_kb = proc_kb(c.pid, "VmHWM");
    std::string load_before = load_line();
    CpuTimes cpu1 = cpu_times(c.pid);
    std::string cpu_before = cpu_line(cpu0, cpu1);
    long tcp0 = tcp_mem_kb();
    printf("baseline VmRSS %.1f MB (VmHWM %.1f MB), load %s; %s\n", base_kb / 1024.0, hwm0_kb / 1024.0,
           load_before.c_str(), cpu_before.c_str());
    fflush(stdout);

    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    if (readers) load.start(stop);
    else attack.start();
    writes.start(stop);
    early.start(stop);
    late.start(stop);
    // Every second until both readers are done: the attack goes on until
    // the probe in flight at its end got its reply or timed out.
    long peak_kb = base_kb, at_s_kb = -1, tcp_peak = tcp0;
    std::string trace;
    double window_s = 0;
    uint64_t window_bytes = 0, window_written = 0;
    CpuTimes cpu2 = cpu_times(c.pid), cpu3;
    auto end_window = [&] {
        stop = true;
        window_s = ms_since(t0) / 1000.0;
        window_bytes = load.bytes.load();
        window_written = writes.bytes.load();
        cpu3 = cpu_times(c.pid);
    };
    auto readers_done = [&] { return stop.load() && early.done.load() && late.done.load(); };
    for (int sec = 1;; sec++) {
        while (Clock::now() < t0 + std::chrono::seconds(sec) && !readers_done())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (readers_done()) break;
        long kb = sample_rss(c, base_kb, &peak_kb, &trace);
        tcp_peak = std::max(tcp_peak, tcp_mem_kb());
        if (at_s_kb < 0 && (kb - base_kb) / 1024 > o.max_growth_mb) {
            printf("growth past %ld MB after %d s: the readers stop here\n", o.max_growth_mb, sec);
            at_s_kb = kb;
            end_window();
        }
        if (sec == o.seconds && at_s_kb < 0) {
            at_s_kb = kb;
            end_window();
            trace += " |";
        }
    }
    double attack_s = ms_since(t0) / 1000.0;
    std::string load_during = load_line();
    early.finish();
    late.finish();
    load.finish();
    writes.finish();
    long hwm_kb = proc_kb(c.pid, "VmHWM");
    uint64_t sent = attack.bytes.load();
    int finished = attack.finished.load(), failed = attack.failed.load();
    attack.end();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after_kb = proc_kb(c.pid, "VmRSS");

    printf("RSS growth per second (MB; '|' marks %d s, then until the last probe ended):%s\n", o.seconds,
           trace.c_str());
    if (!readers)
        printf("attack lasted %.1f s; attackers wrote %.2f MB; %d of %d streams %s, %d failed\n", attack_s,
               sent / 1048576.0, finished, o.conns, attack.repeat ? "ended" : "sent whole", failed);
    printf("growth at %d s %+.1f MB; peak %+.1f MB (VmHWM %+.1f MB over the baseline); 3 s after closing the "
           "attackers %+.1f MB\n",
           o.seconds, (at_s_kb - base_kb) / 1024.0, (peak_kb - base_kb) / 1024.0, (hwm_kb - base_kb) / 1024.0,
           (after_kb - base_kb) / 1024.0);
    printf("kernel TCP memory (all sockets of the machine): %.0f MB before, peak %.0f MB\n", tcp0 / 1024.0,
           tcp_peak / 1024.0);
    printf("%s\n%s\n", early.waits.summary("reader made before").c_str(), late.waits.summary("reader made during").c_str());
    std::string cpu_during = cpu_line(cpu2, cpu3);
    printf("load before %s, during %s\n", load_before.c_str(), load_during.c_str());
    printf("before the run %s; during it %s\n", cpu_before.c_str(), cpu_during.c_str());
    if (readers) {
        printf("target DS in the cluster's status: %s\n", instance_status(c, port).c_str());
        printf("readers: conns %d reads %d seconds %d%s%s%s%s; %s; fresh connection's no-op median %s ms, max %s; load "
               "before %s, during %s; before the run %s, during it %s\n",
               conns, o.reads, o.seconds, o.rcvbuf ? (" rcvbuf " + std::to_string(o.rcvbuf)).c_str() : "",
               o.read_rate > 0 ? (" read-rate " + std::to_string(int64_t(o.read_rate))).c_str() : "",
               o.mixed.empty() ? "" : (" mixed " + o.mixed).c_str(),
               o.stoppers ? (" stoppers " + std::to_string(o.stoppers)).c_str() : "",
               load.summary(window_s, window_bytes).c_str(), late.waits.med(true).c_str(), late.waits.longest().c_str(),
               load_before.c_str(), load_during.c_str(), cpu_before.c_str(), cpu_during.c_str());
        Spread ws = writes.latency();
        const double write_mbs = window_s > 0 ? window_written / 1048576.0 / window_s : 0.0;
        if (o.writers)
            printf("writers: %d keeping %d writes of %u bytes in flight; write ms median %.0f p99 %.0f max %.0f (%zu "
                   "writes; %d failed, %d unanswered after %d s, oldest %.0f ms); %.0f MB/s\n",
                   o.writers, o.write_depth, WriteLoad::kWriteBytes, ws.med, ws.p99, ws.max, ws.n, writes.errors.load(),
                   writes.unanswered.load(), o.probe_timeout_ms / 1000, writes.oldest_unanswered_ms, write_mbs);
        Spread all = load.latency(-1);
        printf("figures: read_med_ms=%.0f read_p99_ms=%.0f read_max_ms=%.0f unanswered=%d unanswered_oldest_ms=%.0f "
               "mb_per_s=%.0f noop_med_ms=%s noop_max_ms=%s",
               all.med, all.p99, all.max, load.unanswered(), load.oldest_unanswered_ms(), window_s > 0 ? window_bytes / 1048576.0 / window_s : 0.0,
               late.waits.med(true).c_str(), late.waits.max().c_str());
        for (size_t g = 0; !o.mixed.empty() && g < o.groups.size(); g++) {
            if (o.groups[g].stop_after) continue;
            Spread gs = load.latency(int(g));
            printf(" g%s_med_ms=%.0f g%s_max_ms=%.0f", o.groups[g].name.c_str(), gs.med, o.groups[g].name.c_str(),
                   gs.max);
        }
        if (o.writers)
            printf(" write_med_ms=%.0f write_p99_ms=%.0f write_max_ms=%.0f write_mb_per_s=%.0f write_unanswered=%d "
                   "write_failed=%d",
                   ws.med, ws.p99, ws.max, write_mbs, writes.unanswered.load(), writes.errors.load());
        printf(" rss_peak_mb=%.1f of_ds_bound=%.2f load1=%s\n", (peak_kb - base_kb) / 1024.0,
               (peak_kb - base_kb) / 1024.0 / kDsBoundMiB, load1(load_during).c_str());
    } else
        printf("| %s | %d | %.0f MB | %+.0f MB | %+.0f MB | %.0f s | %s | %s |\n", s.c_str(), o.conns,
               base_kb / 1024.0, (at_s_kb - base_kb) / 1024.0, (peak_kb - base_kb) / 1024.0, attack_s,
               early.waits.summary("reader made before").c_str(), late.waits.summary("reader made during").c_str());
    fflush(stdout);

    end_cluster();
    return 0;
}
