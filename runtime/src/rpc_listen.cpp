// RPC transport, server side: listeners, the sockets handed to a server by
// another, and a server's settings.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "rpc_server_internal.h"

namespace {

// Connections accepted in one callback at the most.
constexpr int kMaxAccepts = 64;

void srv_accept_io(kiv_fd_watch*, uint32_t, void* arg) {
    auto* s = static_cast<kiv_rpc_server*>(arg);
    rpc_proc* rp = s->rp;
    rp_enter(rp);
    s->refs++;
    for (int i = 0; i < kMaxAccepts && !s->closed; i++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(s->fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                kiv_log(1, "rpc: accept on %s failed: %s", rpc_addr_text(&s->addr).s, strerror(errno));
            break;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (s->hand_off && s->hand_off(fd, s->hand_off_arg)) continue;
        kiv_netaddr peer{};
        rpc_netaddr_from(reinterpret_cast<sockaddr*>(&ss), &peer);
        rpc_srv_add_conn(s, fd, peer);
    }
    rpc_srv_unref(s);
    rp_leave(rp);
}

void srv_stop_listening(kiv_rpc_server* s) {
    if (s->watch) {
        kiv_fd_watch_del(s->watch);
        s->watch = nullptr;
    }
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

void srv_gone_node(rpc_node* n) { rpc_server_process_gone(static_cast<kiv_rpc_server*>(n->obj)); }

}  // namespace

// Process fini: sockets closed, queued close events released by the closer.
void rpc_server_process_gone(kiv_rpc_server* s) {
    srv_stop_listening(s);
    while (kiv_rpc_sconn* c = s->conns.head) rpc_conn_drop(c);
    rpc_linger_close_all(&s->lingers);
    s->rp = nullptr;
}

namespace {

uint16_t* port_of(sockaddr_storage* ss) {
    if (ss->ss_family == AF_INET) return &reinterpret_cast<sockaddr_in*>(ss)->sin_port;
    return &reinterpret_cast<sockaddr_in6*>(ss)->sin6_port;
}

// Binds `fd` (SO_REUSEADDR set) to `ss`. Port 0 is first taken by a probe
// socket and then bound by its number: when a listener stops listening
// the kernel keeps the port of a socket bound by number, not one it chose
// itself, and kiv_rpc_server_close_holding relies on that. The probe
// does not listen, so the listener may share its port until it closes.
int bind_by_number(int fd, sockaddr_storage* ss, unsigned sl) {
    int probe = -1;
    if (*port_of(ss) == 0) {
        probe = socket(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return -errno;
        int one = 1;
        setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage got;
        socklen_t gl = sizeof got;
        if (bind(probe, reinterpret_cast<sockaddr*>(ss), sl) < 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&got), &gl) < 0) {
            int r = -errno;
            close(probe);
            return r;
        }
        *port_of(ss) = *port_of(&got);
    }
    int r = bind(fd, reinterpret_cast<sockaddr*>(ss), sl) < 0 ? -errno : 0;
    if (probe >= 0) close(probe);
    return r;
}

// Sets up a server on `p` around listening socket `fd` (-1: none); takes fd.
int srv_open(kiv_process* p, int fd, uint32_t max_msg, const kiv_rpc_server_ops* ops, void* arg,
             kiv_rpc_server** out) {
    auto* s = new (std::nothrow) kiv_rpc_server();
    if (!s) {
        if (fd >= 0) close(fd);
        return -ENOMEM;
    }
    s->max_msg = max_msg;
    s->ops = *ops;
    s->arg = arg;
    s->fd = fd;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        rpc_netaddr_from(reinterpret_cast<sockaddr*>(&ss), &s->addr);
    kiv_loop_guard g(p);
    s->rp = rpc_proc_get(p);
    if (fd >= 0) {
        s->watch = kiv_fd_watch_add(p, fd, EPOLLIN, srv_accept_io, s);
        if (!s->watch) {
            int r = -errno;
            close(fd);
            delete s;
            return r;
        }
    }
    s->node.obj = s;
    s->node.gone = srv_gone_node;
    rp_link(s->rp, &s->node);
    if (fd >= 0) RPC_LOG(7, "rpc: listening on %s", rpc_addr_text(&s->addr).s);
    *out = s;
    return 0;
}

// An accepted socket on its way to a server of another process.
struct adoption {
    kiv_job job;
    kiv_rpc_server* srv;  // referenced
    int fd;
};

void adopt_now(kiv_rpc_server* s, int fd) {
    if (s->closed || !s->rp) {
        close(fd);
        return;
    }
    kiv_netaddr peer{};
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
        rpc_netaddr_from(reinterpret_cast<sockaddr*>(&ss), &peer);
    rp_enter(s->rp);
    rpc_srv_add_conn(s, fd, peer);
    rp_leave(s->rp);
}

void adoption_run(void* arg) {
    auto* a = static_cast<adoption*>(arg);
    adopt_now(a->srv, a->fd);
    rpc_srv_unref(a->srv);
    delete a;
}

// The process ended first: nobody serves the socket.
void adoption_dropped(void* arg) {
    auto* a = static_cast<adoption*>(arg);
    close(a->fd);
    rpc_srv_unref(a->srv);
    delete a;
}

}  // namespace

int kiv_rpc_listen(kiv_process* p, const kiv_netaddr* addr, uint32_t max_msg, const kiv_rpc_server_ops* ops,
                   void* arg, kiv_rpc_server** out) {
    if (!p || !p->core || !addr || !ops || !ops->on_request || !out || max_msg < 24) return -EINVAL;
    sockaddr_storage ss;
    unsigned sl = 0;
    if (rpc_sockaddr_from(addr, &ss, &sl) < 0) return -EINVAL;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r = bind_by_number(fd, &ss, sl);
    if (r == 0 && listen(fd, 1024) < 0) r = -errno;
    if (r < 0) {
        close(fd);
        return r;
    }
    return srv_open(p, fd, max_msg, ops, arg, out);
}

int kiv_rpc_server_create(kiv_process* p, uint32_t max_msg, const kiv_rpc_server_ops* ops, void* arg,
                          kiv_rpc_server** out) {
    if (!p || !p->core || !ops || !ops->on_request || !out || max_msg < 24) return -EINVAL;
    return srv_open(p, -1, max_msg, ops, arg, out);
}

int kiv_rpc_server_adopt(kiv_rpc_server* s, int fd) {
    srv_of(s);
    if (fd < 0) return -EBADF;
    rpc_proc* rp = s->rp;
    if (!rp) {
        close(fd);
        return -ESHUTDOWN;
    }
    if (kiv_in_loop_context_of(rp->p)) {
        adopt_now(s, fd);
        return 0;
    }
    // Posted, never waited for: the caller may be the loop of another
    // process, which must not block on this one.
    auto* a = new (std::nothrow) adoption{};
    if (!a) {
        close(fd);
        return -ENOMEM;
    }
    a->srv = s;
    a->fd = fd;
    s->refs.fetch_add(1, std::memory_order_relaxed);
    int rc = kiv_post_in_job(rp->p, &a->job, adoption_run, adoption_dropped, a);
    if (rc < 0) {
        close(fd);
        rpc_srv_unref(s);
        delete a;
    }
    return rc;
}

int kiv_rpc_server_addr(kiv_rpc_server* s, kiv_netaddr* out) {
    srv_of(s);
    *out = s->addr;
    return 0;
}

namespace {

// `hold`: the listening socket only stops listening and is given back,
// still bound; else it closes. The socket, or -errno.
int srv_close(kiv_rpc_server* s, bool hold) {
    srv_of(s);
    rpc_guard g(s->rp);
    KIV_BUG_ON(s->closed);
    RPC_LOG(7, "rpc: closing listener on %s%s", rpc_addr_text(&s->addr).s, hold ? ", keeping its port" : "");
    s->closed = true;
    int kept = -ENOTSOCK;
    if (hold && s->fd >= 0) {
        if (s->watch) {
            kiv_fd_watch_del(s->watch);
            s->watch = nullptr;
        }
        kept = s->fd;
        s->fd = -1;
        // Resets the connections not yet accepted, as a close would.
        if (shutdown(kept, SHUT_RD) < 0) {
            int r = -errno;
            close(kept);
            kept = r;
        }
    }
    srv_stop_listening(s);
    while (kiv_rpc_sconn* c = s->conns.head) rpc_conn_drop(c);
    rpc_linger_close_all(&s->lingers);
    if (s->rp) rp_unlink(s->rp, &s->node);
    rpc_srv_unref(s);
    return kept;
}

}  // namespace

void kiv_rpc_server_close(kiv_rpc_server* s) { srv_close(s, false); }

int kiv_rpc_server_close_holding(kiv_rpc_server* s) { return srv_close(s, true); }

void kiv_rpc_server_drop_all(kiv_rpc_server* s) {
    srv_of(s);
    rpc_guard g(s->rp);
    while (kiv_rpc_sconn* c = s->conns.head) rpc_conn_drop(c);
    rpc_linger_close_all(&s->lingers);
}


void kiv_rpc_server_set_request_charge(kiv_rpc_server* s, uint32_t bytes) {
    srv_of(s);
    rpc_guard g(s->rp);
    s->charge = bytes;
}

void kiv_rpc_server_set_request_charge_of(kiv_rpc_server* s, uint32_t (*charge_of)(uint32_t type)) {
    srv_of(s);
    rpc_guard g(s->rp);
    s->charge_of = charge_of;
}

void kiv_rpc_server_set_hand_off(kiv_rpc_server* s, bool (*fn)(int fd, void* arg), void* arg) {
    srv_of(s);
    rpc_guard g(s->rp);
    s->hand_off = fn;
    s->hand_off_arg = arg;
}

size_t rpc_server_lingering(kiv_rpc_server* s) {
    rpc_guard g(srv_of(s)->rp);
    return s->lingers.size;
}

void kiv_rpc_server_set_budget(kiv_rpc_server* s, kiv_rpc_budget* b) {
    srv_of(s);
    rpc_guard g(s->rp);
    KIV_BUG_ON(s->budget || !s->conns.empty());
    b->refs.fetch_add(1, std::memory_order_relaxed);
    s->budget = b;
}

void kiv_rpc_server_set_frame_timeout(kiv_rpc_server* s, uint32_t ms) {
    srv_of(s);
    rpc_guard g(s->rp);
    s->frame_ms = ms;
}
