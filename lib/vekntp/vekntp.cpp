#include "vekntp/vekntp.h"

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "veksock/veksock.h"

namespace vekcppnet {

namespace {
// Listeners share their port with other listeners of the same user, as
// address reuse allows on the original platform.
typedef boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT> reuse_port;

// A write to a connection the peer has closed must fail with EPIPE, not end
// the process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}
}  // namespace

std::atomic<int64_t> vekntp::m_live_timers{0};

// ---------------------------------------------------------------- I/O pool

namespace {
// The innermost resolved_host of each thread.
thread_local resolved_host* t_resolved = nullptr;
}  // namespace

boost::system::error_code resolve_host(const std::string& host, uint16_t port,
                                       boost::asio::ip::tcp::resolver::results_type& found) {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    found = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, ec);
    if (!ec && found.empty()) ec = boost::asio::error::host_not_found;
    return ec;
}

resolved_host::resolved_host(const std::string& host, uint16_t port,
                             const boost::asio::ip::tcp::resolver::results_type& endpoints)
    : m_host(host), m_port(port), m_endpoints(endpoints), m_outer(t_resolved) {
    t_resolved = this;
}

resolved_host::~resolved_host() { t_resolved = m_outer; }

const boost::asio::ip::tcp::resolver::results_type* resolved_host::find(const std::string& host,
                                                                         uint16_t port) {
    for (const resolved_host* r = t_resolved; r; r = r->m_outer)
        if (r->m_port == port && r->m_host == host) return &r->m_endpoints;
    return nullptr;
}

io_context_pool::io_context_pool(uint32_t size) : m_cursor(0) {
    if (size == 0) throw std::runtime_error("io_context_pool size is 0");
    for (uint32_t i = 0; i < size; ++i) {
        auto ioc = std::make_shared<boost::asio::io_context>();
        m_contexts.push_back(ioc);
        m_work.push_back(boost::asio::make_work_guard(*ioc));
        m_next.push_back(i + 1);
    }
    m_next.back() = 0;
}

io_context_pool::~io_context_pool() {
    stop();
    m_next.clear();
    m_threads.clear();
    m_work.clear();
    m_contexts.clear();
}

boost::asio::io_context& io_context_pool::get_io_context() {
    uint32_t cur = m_cursor.load();
    while (!m_cursor.compare_exchange_weak(cur, m_next[cur])) {
    }
    return *m_contexts[cur];
}

int io_context_pool::make_ready(boost::system::error_code& ec) {
    ec.clear();
    try {
        // A timer's construction makes the context's reactor, which every
        // socket and timer of the context shares.
        for (auto& ioc : m_contexts) boost::asio::steady_timer ready(*ioc);
    } catch (const boost::system::system_error& e) {
        ec = e.code();
        return -1;
    } catch (const std::bad_alloc&) {
        ec = boost::asio::error::no_memory;
        return -1;
    }
    return 0;
}

namespace {
// One I/O thread: a handler's exception is logged, the handler's operation
// is lost, and the thread runs on.
void run_context(boost::asio::io_context& ioc) {
    static const char* const fn = "vekcppnet::io_context_pool::run";
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            VEK_LOG(fn, "io_context.run threw <%s>", e.what());
        } catch (...) {
            VEK_LOG(fn, "io_context.run threw an unknown exception");
        }
        if (vekcppbase::vekdbglog::is_enabled()) vekcppbase::vekdbglog::instance()->flush();
    }
}
}  // namespace

void io_context_pool::run() {
    std::lock_guard<std::mutex> g(m_run_lock);
    if (!m_threads.empty()) return;
    for (auto& ioc : m_contexts) {
        std::shared_ptr<boost::asio::io_context> c = ioc;
        m_threads.push_back(std::make_shared<boost::thread>([c] { run_context(*c); }));
    }
}

void io_context_pool::stop() {
    std::lock_guard<std::mutex> g(m_run_lock);
    for (auto& ioc : m_contexts) ioc->stop();
    for (auto& t : m_threads) {
        if (t->joinable() && t->get_id() != boost::this_thread::get_id()) t->join();
    }
}

// ---------------------------------------------------------------- transport

vekntp::vekntp(uint32_t io_threads)
    : m_pool(io_threads),
      m_init_bufsize(32768),
      m_max_bufsize(65536),
      m_connect_timeout(8),
      m_send_timeout(32),
      m_recv_timeout(32),
      m_accept_limit(100),
      m_protocol(0),
      m_md(nullptr),
      m_running(true),
      m_accept_rearm_interval(3000),
      m_class_name("vekntp"),
      m_sock_text("session->sock()->tcp()"),
      m_accept_wait_name("_accepted_wait") {
    for (auto& c : m_session_count) c.store(0);
    m_sessions.push_back(nullptr);
    ignore_sigpipe();
}

vekntp::~vekntp() {
    vekntp::stop();
    release_all_sessions();
}

std::string vekntp::_qname(const char* op) const {
    return "vekcppnet::" + m_class_name + "::" + op;
}

boost::asio::ip::tcp::socket* vekntp::_tcp_socket(veksession* session) {
    veksock* sock = session->m_sock;
    if (!sock) return nullptr;
    if (boost::asio::ip::tcp::socket* s = sock->tcp()) return s;
    if (boost::beast::tcp_stream* st = sock->tcp_stream()) return &st->socket();
    return nullptr;
}

namespace {
// Timers are counted while they live, so a leak shows.
struct counted_timer : boost::asio::steady_timer {
    explicit counted_timer(const boost::asio::any_io_executor& ex) : boost::asio::steady_timer(ex) {
        vekntp::m_live_timers.fetch_add(1);
    }
    ~counted_timer() { vekntp::m_live_timers.fetch_sub(1); }
};

// One allocation for the timer and its count; null when memory runs out,
// or when the context has no reactor yet and no descriptor is left for one.
vekntp::op_timer make_timer(const boost::asio::any_io_executor& ex) {
    try {
        return std::make_shared<counted_timer>(ex);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const boost::system::system_error&) {
        return nullptr;
    }
}
}  // namespace

// ---------------------------------------------------------------- listening

int vekntp::listen(const std::vector<std::string>& ipaddrs, const std::vector<uint16_t>& ports,
                   int addrmode) {
    const std::string func = _qname("listen");
    if (addrmode == 1) {
        if (ipaddrs.size() != ports.size()) {
            VEK_LOG(func.c_str(), "ipaddr size '%u' is not equal to port size '%u'",
                    static_cast<unsigned>(ipaddrs.size()), static_cast<unsigned>(ports.size()));
            return -1;
        }
        for (size_t i = 0; i < ipaddrs.size(); ++i) {
            if (listen(ipaddrs[i], ports[i]) != 0) {
                VEK_LOG(func.c_str(), "this->listen failed");
                return -1;
            }
        }
        return 0;
    }
    if (addrmode == 2) {
        for (const std::string& ipaddr : ipaddrs) {
            for (uint16_t port : ports) {
                if (listen(ipaddr, port) != 0) {
                    VEK_LOG(func.c_str(), "this->listen failed");
                    return -1;
                }
            }
        }
        return 0;
    }
    VEK_LOG(func.c_str(), "unknown addrmode '%d'", addrmode);
    return -1;
}

int vekntp::listen(const std::string& ipaddr, uint16_t port) {
    using boost::asio::ip::tcp;
    const std::string func = _qname("listen");
    // The empty address listens on the loopback interface, IPv4.
    const std::string host = ipaddr.empty() ? std::string("127.0.0.1") : ipaddr;
    boost::system::error_code ec;
    tcp::resolver resolver(m_pool.get_io_context());
    tcp::resolver::results_type results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, ec);
    if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
    if (ec) {
        VEK_LOG(func.c_str(), "boost::asio::ip::tcp::resolver.resolve '%s:%d' failed <%d: %s>",
                ipaddr.c_str(), static_cast<int>(port), ec.value(), ec.message().c_str());
        return -1;
    }
    const tcp::endpoint ep = results.begin()->endpoint();

    tcp::acceptor* acceptor = nullptr;
    try {
        acceptor = new (std::nothrow) tcp::acceptor(m_pool.get_io_context());
    } catch (const boost::system::system_error& e) {
        // A context without its reactor, and no descriptor left for one.
        VEK_LOG(func.c_str(), "new(nothrow) boost::asio::ip::tcp::acceptor failed <%d: %s>", e.code().value(),
                e.what());
        return -1;
    }
    if (!acceptor) {
        VEK_LOG(func.c_str(), "new(nothrow) boost::asio::ip::tcp::acceptor failed");
        return -1;
    }
    // Listed before it is opened: stop closes and deletes it whatever happens below.
    m_acceptors.emplace_back(acceptor);
    acceptor->open(ep.protocol(), ec);
    if (ec) {
        VEK_LOG(func.c_str(), "acceptor->open failed <%d: %s>", ec.value(), ec.message().c_str());
        return -1;
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->set_option(reuse_port(true), ec);
    if (ec) {
        VEK_LOG(func.c_str(), "acceptor->set_option failed <%d: %s>", ec.value(), ec.message().c_str());
        return -1;
    }
    acceptor->bind(ep, ec);
    if (ec) {
        VEK_LOG(func.c_str(), "acceptor->bind '%s:%d' failed <%d: %s>", ipaddr.c_str(),
                static_cast<int>(port), ec.value(), ec.message().c_str());
        return -1;
    }
    acceptor->listen(0x7FFFFFFF, ec);
    if (ec) {
        VEK_LOG(func.c_str(), "acceptor->listen failed <%d: %s>", ec.value(), ec.message().c_str());
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- accept loop

int vekntp::async_accept(uint32_t, uint32_t) {
    VEK_LOG(_qname("async_accept").c_str(), "unsupport the method");
    return -1;
}

int vekntp::async_accept() {
    for (auto& acceptor : m_acceptors) {
        if (_async_accept(acceptor.get()) != 0) return -1;
    }
    return 0;
}

int vekntp::_async_accept(boost::asio::ip::tcp::acceptor* acceptor) {
    veksession* session = _get_session(veksession::nr_server);
    if (!session) {
        VEK_LOG(_qname("_async_accept").c_str(), "this->_get_session failed");
        return -1;
    }
    session->m_close_callback = m_close_callback;
    session->m_async_count.fetch_add(1);
    acceptor->async_accept(*_tcp_socket(session),
                           [this, acceptor, session](const boost::system::error_code& ec) {
                               _accepted(acceptor, session, ec);
                           });
    return 0;
}

void vekntp::_accepted_wait(boost::asio::ip::tcp::acceptor* acceptor, bool later) {
    if (!m_running.load()) return;
    const std::string func = _qname(m_accept_wait_name.c_str());
    if (!later && m_accept_limit >= m_session_count[veksession::nr_server].load()) {
        if (_async_accept(acceptor) != 0) {
            VEK_LOG(func.c_str(), "this->_async_accept failed");
            VEK_LOG(func.c_str(), "%s failed", func.c_str());
            if (vekcppbase::vekdbglog::is_enabled()) vekcppbase::vekdbglog::instance()->flush();
        }
        return;
    }
    // Too many live accepted sessions, or the last accept failed: look again
    // after the re-arm interval.
    op_timer timer = make_timer(m_pool.get_io_context().get_executor());
    if (!timer) {
        VEK_LOG(func.c_str(), "new(nothrow) boost::asio::steady_timer failed");
        VEK_LOG(func.c_str(), "%s failed", func.c_str());
        if (vekcppbase::vekdbglog::is_enabled()) vekcppbase::vekdbglog::instance()->flush();
        return;
    }
    try {
        timer->expires_after(std::chrono::milliseconds(m_accept_rearm_interval));
    } catch (const boost::system::system_error& e) {
        VEK_LOG(func.c_str(), "timer.expires_from_now failed <%d: %s>", e.code().value(), e.what());
        VEK_LOG(func.c_str(), "%s failed", func.c_str());
        if (vekcppbase::vekdbglog::is_enabled()) vekcppbase::vekdbglog::instance()->flush();
        return;
    }
    timer->async_wait([this, acceptor, timer](const boost::system::error_code&) {
        _accepted_wait(acceptor);
    });
}

void vekntp::_accepted(boost::asio::ip::tcp::acceptor* acceptor, veksession* session,
                       const boost::system::error_code& ec) {
    if (!m_running.load()) return;
    // A failed accept (no descriptor left, say) would fail again at once:
    // accepting again at once would spin and flood the log.
    _accepted_wait(acceptor, ec && ec != boost::asio::error::operation_aborted);
    session->m_start_time = steady_ns();
    const std::string func = _qname("_accepted");
    boost::system::error_code lec;
    if (ec) {
        VEK_LOG(func.c_str(), "async_accept for session '%p' failed <%d: %s>",
                static_cast<void*>(session), ec.value(), ec.message().c_str());
    } else if (session->m_sock->init_local_endpoint() != 0) {
        VEK_LOG(func.c_str(), "session->sock()->init_local_endpoint failed");
    } else if (session->m_sock->init_remote_endpoint() != 0) {
        VEK_LOG(func.c_str(), "session->sock()->init_remote_endpoint failed");
    } else if ((lec = _set_linger(session))) {
        VEK_LOG(func.c_str(), "%s->set_option for 'boost::asio::socket_base::linger' failed <%d: %s>",
                m_sock_text.c_str(), lec.value(), lec.message().c_str());
    } else {
        upcall_accepted(session);
        return;
    }
    VEK_LOG(func.c_str(), "%s failed", func.c_str());
    if (vekcppbase::vekdbglog::is_enabled()) vekcppbase::vekdbglog::instance()->flush();
    session->m_async_count.fetch_sub(1);
    session->force_error(-1, "");
    release_session(session);
}

void vekntp::upcall_accepted(veksession* session) { m_upcall(session, veksession::na_accept); }

// ---------------------------------------------------------------- session pool

void vekntp::add_session(veksession* session) {
    boost::lock_guard<boost::recursive_mutex> g(m_lock);
    session->pool_index = static_cast<uint32_t>(m_sessions.size());
    m_sessions.push_back(session);
}

veksession* vekntp::get_free_session() {
    boost::lock_guard<boost::recursive_mutex> g(m_lock);
    if (m_free_indices.empty()) return nullptr;
    const uint32_t index = m_free_indices.front();
    m_free_indices.pop_front();
    return m_sessions[index];
}

void vekntp::get_sessions(std::vector<veksession*>& sessions) {
    boost::lock_guard<boost::recursive_mutex> g(m_lock);
    sessions = m_sessions;
}

veksession* vekntp::_take_session(int32_t nr, veksock* sock) {
    veksession* session = get_free_session();
    if (session) {
        // Released sessions were reset (their buffers zeroed) on release and
        // have been untouched in the free list since.
        session->reset(false);
    } else {
        session = new (std::nothrow) veksession;
        if (!session) {
            VEK_LOG(_qname("_get_session").c_str(), "new(nothrow) veksession failed");
            delete sock;
            return nullptr;
        }
        session->init_bufsize = m_init_bufsize;
        session->max_bufsize = m_max_bufsize;
        const char* failed = nullptr;
        if (session->init_send_buf(m_init_bufsize) != 0)
            failed = "session->init_send_buf failed";
        else if (session->init_recv_buf(m_init_bufsize) != 0)
            failed = "session->init_recv_buf failed";
        if (failed) {
            VEK_LOG(_qname("_get_session").c_str(), "%s", failed);
            delete sock;
            delete session;
            return nullptr;
        }
        session->m_md = m_md;
        add_session(session);
    }
    session->nr = nr;
    session->m_sock = sock;
    m_session_count[nr].fetch_add(1);
    return session;
}

void vekntp::release_session(veksession* session) {
    if (!session) return;
    veksock* sock;
    {
        // A session without its socket object was released before: queuing
        // it again would hand one session to two connections. Taking the
        // socket object under the lock makes one release the only one.
        boost::lock_guard<boost::recursive_mutex> g(m_lock);
        sock = session->m_sock;
        if (!sock) return;
        session->m_sock = nullptr;
    }
    // Closing the connection, the summary and the reset (which zeroes both
    // buffers) need no lock: the session is in no list and no one else
    // holds it. The lock guards the free list only. The live count goes
    // down once the session is back in the free list, so that a caller who
    // sees a place free finds the session there to take.
    const int32_t nr = session->nr;
    delete sock;
    session->save_dbglog();
    session->reset();
    {
        boost::lock_guard<boost::recursive_mutex> g(m_lock);
        m_free_indices.push_back(session->pool_index);
    }
    if (nr >= 0 && nr < 3) m_session_count[nr].fetch_sub(1);
}

void vekntp::release_all_sessions() {
    boost::lock_guard<boost::recursive_mutex> g(m_lock);
    for (veksession*& session : m_sessions) {
        if (!session) continue;
        release_session(session);
        delete session;
        session = nullptr;
    }
    m_free_indices.clear();
}

void vekntp::stop() {
    m_running.store(false);
    m_pool.stop();
    for (auto& acceptor : m_acceptors) {
        boost::system::error_code ec;
        acceptor->close(ec);
    }
    m_acceptors.clear();
}

// ---------------------------------------------------------------- forms with the default time-out

veksession* vekntp::async_connect(const std::string& bsid, const std::string& target,
                                  const std::string& host, uint16_t port, uint64_t context,
                                  veksession* psession, bool pclosec, bool spare,
                                  session_callback connect_callback,
                                  session_callback finish_callback,
                                  session_callback close_callback) {
    veksession* session =
        async_connect(bsid, target, host, port, context, psession, pclosec, spare,
                      std::move(connect_callback), std::move(finish_callback),
                      std::move(close_callback), m_connect_timeout);
    if (!session) VEK_LOG(_qname("async_connect").c_str(), "this->async_connect failed");
    return session;
}

int vekntp::async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                       uint32_t buflen) {
    if (async_send(session, buf, bufsize, buflen, m_send_timeout) == 0) return 0;
    VEK_LOG(_qname("async_send").c_str(), "this->async_send failed");
    return -1;
}

int vekntp::async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                       uint32_t recvlen) {
    if (async_recv(session, buf, bufsize, recvlen, m_recv_timeout) == 0) return 0;
    VEK_LOG(_qname("async_recv").c_str(), "this->async_recv failed");
    return -1;
}

int vekntp::async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                            uint32_t minlen) {
    if (async_recv_some(session, buf, bufsize, minlen, m_recv_timeout) == 0) return 0;
    VEK_LOG(_qname("async_recv_some").c_str(), "this->async_recv_some failed");
    return -1;
}

// ---------------------------------------------------------------- connect set-up

veksession* vekntp::_prepare_connect(const std::string& bsid, const std::string& target,
                                     const std::string& host, uint16_t port, uint64_t context,
                                     veksession* psession, bool pclosec,
                                     session_callback& connect_callback,
                                     session_callback& finish_callback,
                                     session_callback& close_callback, uint32_t timeout,
                                     boost::asio::ip::tcp::resolver::results_type& endpoints) {
    using boost::asio::ip::tcp;
    if (pclosec && !psession) {
        VEK_LOG(_qname("async_connect").c_str(),
                "invalid parameter[pclosec is true and psession is NULL");
        return nullptr;
    }
    veksession* session = _get_session(veksession::nr_client);
    if (!session) {
        VEK_LOG(_qname("async_connect").c_str(), "this->_get_session failed");
        return nullptr;
    }
    session->m_start_time = steady_ns();
    session->bsid = bsid;
    session->target = target;
    session->context[0].store(context);
    session->m_connect_callback = std::move(connect_callback);
    session->m_finish_callback = std::move(finish_callback);
    session->m_close_callback = std::move(close_callback);
    session->m_sock->remote_ipaddr = host;
    session->m_sock->remote_port.store(port);
    session->pclosec = pclosec;
    session->psession = psession;
    session->connect_timeout = timeout;
    if (psession) {
        psession->add_child(session);
        if (pclosec) psession->child_count.fetch_add(1);
        for (const session_callback* cb : {&session->m_connect_callback,
                                           &session->m_finish_callback, &session->m_close_callback}) {
            if (*cb) psession->m_async_count.fetch_add(1);
        }
    }
    boost::system::error_code ec;
    // A numeric address resolves to itself: the resolver would only ask the
    // system which address families are configured, at a cost of several
    // system calls per connect, and hand back the same one endpoint.
    const boost::asio::ip::address numeric = boost::asio::ip::make_address(host, ec);
    const tcp::resolver::results_type* resolved = nullptr;
    if (!ec) {
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(numeric, port), host,
                                                        std::to_string(port));
    } else if ((resolved = resolved_host::find(host, port)) != nullptr) {
        ec.clear();
        endpoints = *resolved;
    } else {
        ec.clear();
        tcp::resolver resolver(m_pool.get_io_context());
        endpoints =
            resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, ec);
    }
    if (!ec && endpoints.empty()) ec = boost::asio::error::host_not_found;
    if (ec) {
        VEK_LOG(_qname("async_connect").c_str(), "resolver.resolve '%s:%d' failed <%d: %s>",
                host.c_str(), static_cast<int>(port), ec.value(), ec.message().c_str());
        _connect_failed(session);
        return nullptr;
    }
    return session;
}

void vekntp::_connect_failed(veksession* session) {
    veksession* parent = session->psession;
    if (parent) {
        for (const session_callback* cb : {&session->m_connect_callback,
                                           &session->m_finish_callback, &session->m_close_callback}) {
            if (*cb) parent->m_async_count.fetch_sub(1);
        }
        // The failed session goes back to the pool and may serve another
        // connection: the parent must not keep it as a child.
        for (auto it = parent->children.rbegin(); it != parent->children.rend(); ++it) {
            if (*it == session) {
                parent->children.erase(std::next(it).base());
                break;
            }
        }
        if (session->pclosec) parent->child_count.fetch_sub(1);
    }
    release_session(session);
}

veksession* vekntp::_start_connect(const std::string& bsid, const std::string& target,
                                   const std::string& host, uint16_t port, uint64_t context,
                                   veksession* psession, bool pclosec,
                                   session_callback& connect_callback,
                                   session_callback& finish_callback,
                                   session_callback& close_callback, uint32_t timeout,
                                   const std::function<void(veksession*)>& prepare) {
    boost::asio::ip::tcp::resolver::results_type endpoints;
    veksession* session =
        _prepare_connect(bsid, target, host, port, context, psession, pclosec, connect_callback,
                         finish_callback, close_callback, timeout, endpoints);
    if (!session) return nullptr;
    op_timer timer;
    uint64_t flag = 0;
    if (_arm(session, veksession::kind_connect, timeout, timer, flag, "async_connect") != 0) {
        _connect_failed(session);
        return nullptr;
    }
    if (prepare) prepare(session);
    const int r = _launch(
        session, timer, flag, veksession::kind_connect, timeout, 0, "async_connect",
        [this, session, timer, flag, endpoints] { _connect_from(session, timer, flag, endpoints, 0); });
    if (r != 0) {
        _connect_failed(session);
        return nullptr;
    }
    return session;
}

void vekntp::_connect_from(veksession* session, const op_timer& timer, uint64_t flag,
                           const boost::asio::ip::tcp::resolver::results_type& endpoints,
                           std::size_t index) {
    // Each endpoint is tried on a socket opened for it; when the socket
    // cannot even be opened (no descriptor left, say) that error ends the
    // connect, so the session names its cause.
    boost::asio::ip::tcp::socket& sock = *_tcp_socket(session);
    boost::system::error_code ignored;
    sock.close(ignored);
    const boost::asio::ip::tcp::endpoint ep = std::next(endpoints.begin(), static_cast<std::ptrdiff_t>(index))->endpoint();
    sock.async_connect(ep, [this, session, timer, flag, endpoints,
                            index](const boost::system::error_code& ec) {
        // A time-out takes the flag and cancels the attempt under way;
        // without this check the next endpoint would be tried with no timer
        // left, and the connect would last as long as the kernel keeps trying.
        if (ec && index + 1 < endpoints.size() &&
            session->async_flags[veksession::kind_connect].load() == flag) {
            _connect_from(session, timer, flag, endpoints, index + 1);
            return;
        }
        _connected(session, timer, flag, ec);
    });
}

void vekntp::_connected(veksession* session, const op_timer& timer, uint64_t flag,
                        const boost::system::error_code& ec) {
    _complete(session, timer, flag, veksession::kind_connect, ec);
    if (!ec) {
        const int r = session->sock()->init_local_endpoint();
        if (r != 0) {
            session->set_error(r, "");
        } else {
            const boost::system::error_code lec = _set_linger(session);
            if (lec) session->set_error(lec.value(), lec.message());
        }
    }
    _deliver(session, veksession::kind_connect, flag);
}

// ---------------------------------------------------------------- operation protocol

int vekntp::_check_send(const char* func, const unsigned char* buf, uint32_t bufsize,
                        uint32_t buflen) {
    if (!buf && buflen) {
        VEK_LOG(func, "invalid parameter[buf is NULL and buflen is %u]", buflen);
        return -1;
    }
    if (bufsize < buflen) {
        VEK_LOG(func, "invalid parameter[bufsize '%u' is less than buflen '%u']", bufsize, buflen);
        return -1;
    }
    return 0;
}

int vekntp::_check_recv(const char* func, const unsigned char* buf, uint32_t bufsize,
                        uint32_t recvlen) {
    if (!buf) {
        VEK_LOG(func, "invalid parameter[buf is NULL]");
        return -1;
    }
    if (bufsize < recvlen) {
        VEK_LOG(func, "invalid parameter[bufsize '%u' less than recvlen '%u']", bufsize, recvlen);
        return -1;
    }
    return 0;
}

int vekntp::_check_recv_some(const char* func, const unsigned char* buf, uint32_t bufsize,
                             uint32_t minlen) {
    if (!buf) {
        VEK_LOG(func, "invalid parameter[buf is NULL]");
        return -1;
    }
    if (minlen > bufsize) {
        VEK_LOG(func, "invalid parameter[minlen '%u' greater than bufsize '%u'", minlen, bufsize);
        return -1;
    }
    return 0;
}

void vekntp::_clear_recv_len(veksession* session) {
    if (session->recv_append) return;
    if (session->recv_phase == 1) {
        session->recv_buffer.head_len = 0;
    } else if (session->recv_phase == 2) {
        session->recv_buffer.body_len = 0;
    } else {
        session->recv_buffer.head_len = 0;
        session->recv_buffer.body_len = 0;
    }
}

int vekntp::_arm(veksession* session, uint32_t kind, uint32_t timeout, op_timer& timer,
                 uint64_t& flag, const char* op) {
    // The timer sits on the socket's own context, so the completion and the
    // time-out of one operation never run at the same time.
    timer = make_timer(_tcp_socket(session)->get_executor());
    if (!timer) {
        VEK_LOG(_qname(op).c_str(), "new(nothrow) boost::asio::steady_timer failed");
        return -1;
    }
    try {
        timer->expires_after(std::chrono::seconds(timeout));
    } catch (const boost::system::system_error& e) {
        VEK_LOG(_qname(op).c_str(), "timer->expires_from_now failed <%d: %s>", e.code().value(),
                e.what());
        timer.reset();
        return -1;
    }
    const uint64_t seq = session->na_seq.fetch_add(1) + 1;
    flag = steady_ns() + seq;
    if (!session->test_set_async_flag(kind, 0, flag)) {
        VEK_LOG(_qname(op).c_str(), "session->test_set_async_flag '%llu' return false",
                static_cast<unsigned long long>(flag));
        timer.reset();
        return -1;
    }
    return 0;
}

void vekntp::_record_start(veksession* session, uint32_t kind, uint32_t timeout) {
    if (kind == veksession::kind_connect)
        session->connect_timeout = timeout;
    else if (kind == veksession::kind_send)
        session->send_timeout = timeout;
    else
        session->recv_timeout = timeout;
    session->m_async_count.fetch_add(1);
}

void vekntp::_wait(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                   uint32_t timeout, uint32_t length) {
    timer->async_wait([this, session, timer, flag, kind, timeout,
                       length](const boost::system::error_code& ec) {
        if (kind == veksession::kind_connect)
            _connect_timeout(session, timer, flag, timeout, ec);
        else if (kind == veksession::kind_send)
            _send_timeout(session, timer, flag, timeout, length, ec);
        else
            _recv_timeout(session, timer, flag, timeout, length, ec);
    });
}

void vekntp::_complete(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                       const boost::system::error_code& ec) {
    // Came first: the cancelled wait then finds the flag changed.
    if (session->test_set_async_flag(kind, flag, 0)) timer->cancel();
    if (ec) session->set_error(ec.value(), ec.message());
}

void vekntp::_sent(veksession* session, const op_timer& timer, uint64_t flag, uint32_t,
                   const boost::system::error_code& ec) {
    _complete(session, timer, flag, veksession::kind_send, ec);
    _deliver(session, veksession::kind_send, flag);
}

void vekntp::_connect_timeout(veksession* session, const op_timer&, uint64_t flag,
                              uint32_t seconds, const boost::system::error_code&) {
    if (!session->test_set_async_flag(veksession::kind_connect, flag, 0)) return;
    char text[96];
    std::snprintf(text, sizeof(text), "connect timeout with '%u' seconds", seconds);
    _timed_out(session, veksession::kind_connect, flag, text);
}

void vekntp::_send_timeout(veksession* session, const op_timer&, uint64_t flag, uint32_t seconds,
                           uint32_t length, const boost::system::error_code&) {
    if (!session->test_set_async_flag(veksession::kind_send, flag, 0)) return;
    char text[96];
    std::snprintf(text, sizeof(text), "send '%u' bytes timeout with '%u' seconds", length, seconds);
    _timed_out(session, veksession::kind_send, flag, text);
}

void vekntp::_recv_timeout(veksession* session, const op_timer&, uint64_t flag, uint32_t seconds,
                           uint32_t length, const boost::system::error_code&) {
    if (!session->test_set_async_flag(veksession::kind_receive, flag, 0)) return;
    char text[96];
    std::snprintf(text, sizeof(text), "recv '%u' bytes timeout with '%u' seconds", length, seconds);
    _timed_out(session, veksession::kind_receive, flag, text);
}

void vekntp::_timed_out(veksession* session, uint32_t kind, uint64_t flag, const char* text) {
    session->set_error(10060, text);
    // A start still under way owns the socket until it is finished: it may
    // be registering the I/O at this moment (a connect closes and reopens
    // the socket before each endpoint), and a socket object is not safe for
    // two threads at once. Marked, it cancels once its I/O is registered.
    // The operation's completion runs on this thread too, so its upcall is
    // still to come and the session stays safe to touch here.
    if (_start_step(session, kind, flag, start_timed_out)) return;
    // Every operation of the socket ends; the aborted one makes the upcall.
    _cancel_socket(session);
}

bool vekntp::_start_step(veksession* session, uint32_t kind, uint64_t flag, uint64_t step) {
    uint64_t running = _start_word(flag, start_running);
    return session->start_state[kind].compare_exchange_strong(running, _start_word(flag, step));
}

void vekntp::_finish_start(veksession* session, uint32_t kind, uint64_t flag) {
    std::atomic<uint64_t>& state = session->start_state[kind];
    uint64_t s = state.load();
    for (;;) {
        if (s == _start_word(flag, start_running) && session->async_flags[kind].load() != flag) {
            // The time-out or the completion has taken the flag on the
            // socket's thread and says so in a moment.
            std::this_thread::yield();
            s = state.load();
            continue;
        }
        // The I/O is registered now: this cancel finds it (or its step
        // already done, whose next step sees the flag gone). The session is
        // still held: the operation's upcall waits for the word to change.
        if (s == _start_word(flag, start_timed_out)) _cancel_socket(session);
        if (state.compare_exchange_strong(s, 0)) break;
    }
    if (s == _start_word(flag, start_completed)) m_upcall(session, static_cast<int>(kind));
}

void vekntp::_start_failed(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                           const char* op, const char* what) {
    VEK_LOG(_qname(op).c_str(), "start of the I/O for session %p failed <%s>",
            static_cast<void*>(session), what);
    if (session->test_set_async_flag(kind, flag, 0)) {
        // The wait, if it started, ends and finds the flag changed.
        timer->cancel();
    } else {
        // The time-out won; its handler leaves the socket alone while the
        // start is under way. Once it has said so the session is the
        // caller's again.
        while (session->start_state[kind].load() == _start_word(flag, start_running))
            std::this_thread::yield();
    }
    session->start_state[kind].store(0);
    session->m_async_count.fetch_sub(1);
}

void vekntp::_deliver(veksession* session, uint32_t kind, uint64_t flag) {
    // While its start is under way the calling thread makes the upcall
    // when it has finished.
    if (_start_step(session, kind, flag, start_completed)) return;
    uint64_t timed_out = _start_word(flag, start_timed_out);
    if (session->start_state[kind].compare_exchange_strong(timed_out,
                                                           _start_word(flag, start_completed)))
        return;
    m_upcall(session, static_cast<int>(kind));
}

void vekntp::_cancel_socket(veksession* session) {
    boost::system::error_code ec;
    _tcp_socket(session)->cancel(ec);
    if (ec == boost::asio::error::operation_not_supported) session->m_sock->shutdown_send();
}

boost::system::error_code vekntp::_set_linger(veksession* session) {
    boost::system::error_code ec;
    _tcp_socket(session)->set_option(boost::asio::socket_base::linger(true, 0), ec);
    return ec;
}

}  // namespace vekcppnet
