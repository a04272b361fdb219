/*
 * Runs one hiredis connection on the io_context and reports its ups and downs through state_.
 * connect() resolves the host, start() opens the context and queues the opening commands, and the
 * answer to PING turns the link up. From then on command() passes requests to send() and
 * on_reply() hands back each answer, while subscribe() has pushed messages delivered through
 * on_message(). Failures end in lost(), which resets the state before telling the owner; nothing
 * here reconnects until connect() is called again.
 */
#include "redis_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <vector>

namespace dropwave::signal::detail {

namespace asio = boost::asio;

// hiredis' event hooks on one descriptor: a hook asks for readiness, an async_wait answers it.
struct RedisLink::Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, int fd, redisAsyncContext* c) : sd(io, fd), ctx(c) {}
  asio::posix::stream_descriptor sd;
  // Null once hiredis has run cleanup; a wait that finishes later must check it first.
  redisAsyncContext* ctx;
  bool want[2] = {false, false};  // read, write
  // True while an async_wait is outstanding, so repeated requests from hiredis do not stack up
  // waits.
  bool armed[2] = {false, false};

  static Watch& of(void* privdata) { return *static_cast<Watch*>(privdata); }

  void arm(int dir) {
    if (armed[dir] || !ctx) return;
    armed[dir] = true;
    // The pending wait keeps the Watch alive even if the link lets go of watch_ meanwhile.
    auto self = shared_from_this();
    sd.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                  [self, dir](boost::system::error_code ec) {
                    self->armed[dir] = false;
                    // The delRead and delWrite hooks only clear want and cancel nothing, so a wait
                    // can fire after interest has ended.
                    if (ec || !self->ctx || !self->want[dir]) return;
                    if (dir == 0)
                      redisAsyncHandleRead(self->ctx);
                    else
                      redisAsyncHandleWrite(self->ctx);
                    // The context may be gone now (cleanup ran inside the handler).
                    if (self->ctx && self->want[dir]) self->arm(dir);
                  });
  }

  void attach() {
    ctx->ev.data = this;
    ctx->ev.addRead = [](void* p) { of(p).want[0] = true, of(p).arm(0); };
    ctx->ev.delRead = [](void* p) { of(p).want[0] = false; };
    ctx->ev.addWrite = [](void* p) { of(p).want[1] = true, of(p).arm(1); };
    ctx->ev.delWrite = [](void* p) { of(p).want[1] = false; };
    // hiredis closes the descriptor itself, after this.
    ctx->ev.cleanup = [](void* p) {
      auto& w = of(p);
      w.ctx = nullptr;
      w.want[0] = w.want[1] = false;
      // Gives up the descriptor without closing it and cancels its waits, whose handlers then
      // return early.
      w.sd.release();
    };
  }
};

RedisLink::RedisLink(asio::io_context& io, RedisAddress address, State state)
    : io_(io), address_(std::move(address)), state_(std::move(state)), resolver_(io), deadline_(io) {}

RedisLink::~RedisLink() {
  // Set before the context is freed: freeing runs the callbacks still due, and they must not reach
  // an owner that is being destroyed.
  quiet_ = true;
  resolver_.cancel();
  deadline_.cancel();
  if (auto* c = std::exchange(ctx_, nullptr)) redisAsyncFree(c);
}

// Does nothing unless the link is idle. The one timeout covers the lookup, the TCP connect and the
// opening commands together.
void RedisLink::connect(std::chrono::milliseconds timeout) {
  if (!idle()) return;
  resolving_ = true;
  up_ = false;
  deadline_.expires_after(timeout);
  deadline_.async_wait([this, alive = std::weak_ptr<char>(life_)](boost::system::error_code ec) {
    if (!ec && !alive.expired() && !up_) drop("no answer within the connect timeout");
  });
  // Resolved here rather than by hiredis, whose lookup would block the server's thread.
  resolver_.async_resolve(address_.host, std::to_string(address_.port),
                          [this, alive = std::weak_ptr<char>(life_)](boost::system::error_code ec,
                                                                     asio::ip::tcp::resolver::results_type results) {
                            // drop() and disconnect() clear resolving_, so a lookup that finishes
                            // after them is ignored.
                            if (alive.expired() || !resolving_) return;
                            resolving_ = false;
                            if (ec || results.empty()) return lost(ec ? ec.message() : "no address");
                            start(results.begin()->endpoint().address().to_string());
                          });
}

void RedisLink::start(const std::string& ip) {
  redisAsyncContext* c = redisAsyncConnect(ip.c_str(), address_.port);
  if (!c) return lost("out of memory");
  if (c->err) {
    std::string why = c->errstr;
    redisAsyncFree(c);
    return lost(why);
  }
  ctx_ = c;
  c->data = this;
  watch_ = std::make_shared<Watch>(io_, c->c.fd, c);
  watch_->attach();
  // Setting this callback makes hiredis ask for write readiness, so the hooks must already be
  // attached.
  redisAsyncSetConnectCallback(c, on_connect);
  redisAsyncSetDisconnectCallback(c, on_disconnect);
  // Opening commands, pipelined behind the connect; the PING's answer means the link is usable.
  auto refused = [this](const redisReply* r) {
    if (r && r->type == REDIS_REPLY_ERROR) drop(std::string("refused: ") + std::string(r->str, r->len));
  };
  if (!address_.password.empty()) {
    if (address_.user.empty())
      send({"AUTH", address_.password}, refused);
    else
      send({"AUTH", address_.user, address_.password}, refused);
  }
  if (address_.db != 0) send({"SELECT", std::to_string(address_.db)}, refused);
  send({"PING"}, [this](const redisReply* r) {
    // An error here, such as NOAUTH when no password is configured, leaves the link down until the
    // deadline drops it.
    if (!r || r->type == REDIS_REPLY_ERROR || !ctx_) return;
    up_ = true;
    deadline_.cancel();
    state_(true, {});
  });
}

// Needs only a context, not up_, so that start() can queue AUTH, SELECT and PING; other callers go
// through command().
void RedisLink::send(const std::vector<std::string_view>& args, Done done) {
  // The clock starts with the first command awaited and restarts at each answer: with commands
  // sent at 0 s and 1 s and one answer at 2 s, it reads 0 s, then 2 s.
  if (pending_ == 0) waiting_since_ = Clock::now();
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (auto a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // hiredis carries this pointer until on_reply() takes it back; if the command is not accepted,
  // ownership stays here.
  auto* owned = new Done(std::move(done));
  if (!ctx_ || redisAsyncCommandArgv(ctx_, on_reply, owned, static_cast<int>(argv.size()), argv.data(),
                                     lengths.data()) != REDIS_OK) {
    // Posted rather than called, so done does not run while its caller is still inside send().
    std::shared_ptr<Done> later(owned);
    asio::post(io_, [this, alive = std::weak_ptr<char>(life_), later] {
      if (!alive.expired() && !quiet_) (*later)(nullptr);
    });
    return;
  }
  ++pending_;
}

void RedisLink::command(const std::vector<std::string_view>& args, Done done) {
  if (!up_) {
    asio::post(io_, [this, alive = std::weak_ptr<char>(life_), done = std::move(done)] {
      if (!alive.expired() && !quiet_) done(nullptr);
    });
    return;
  }
  send(args, std::move(done));
}

void RedisLink::subscribe(const std::string& channel, std::function<void(std::string_view)> on_message,
                          std::function<void()> on_subscribed) {
  if (!up_ || !ctx_) return;
  subscriber_ = std::move(on_message);
  subscribed_ = std::move(on_subscribed);
  const char* argv[] = {"SUBSCRIBE", channel.c_str()};
  const std::size_t len[] = {9, channel.size()};
  // Bypasses send() because on_message() runs many times for one SUBSCRIBE: there is no single
  // answer to count in pending_, nor a Done to free after the first.
  if (redisAsyncCommandArgv(ctx_, RedisLink::on_message, this, 2, argv, len) != REDIS_OK) drop("cannot subscribe");
}

void RedisLink::on_reply(redisAsyncContext* c, void* reply, void* privdata) {
  std::unique_ptr<Done> done(static_cast<Done*>(privdata));
  auto* link = static_cast<RedisLink*>(c->data);
  if (!link || link->quiet_) return;
  // May already be zero, since lost() resets the count while callbacks of a dropped context can
  // still follow.
  if (link->pending_) --link->pending_;
  link->waiting_since_ = Clock::now();
  (*done)(static_cast<const redisReply*>(reply));
}

void RedisLink::on_message(redisAsyncContext* c, void* reply, void*) {
  auto* link = static_cast<RedisLink*>(c->data);
  auto* r = static_cast<const redisReply*>(reply);
  // hiredis also calls this with a null reply when the context goes away.
  if (!link || link->quiet_ || !r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
  auto* kind = r->element[0];
  if (kind->type != REDIS_REPLY_STRING) return;
  std::string_view what(kind->str, kind->len);
  if (what == "subscribe") {
    if (link->subscribed_) link->subscribed_();
  } else if (what == "message" && r->element[2]->type == REDIS_REPLY_STRING) {
    if (link->subscriber_) link->subscriber_(std::string_view(r->element[2]->str, r->element[2]->len));
  }
}

void RedisLink::on_connect(const redisAsyncContext* c, int status) {
  auto* link = static_cast<RedisLink*>(c->data);
  // Success is not reported here, because the link counts as up only after PING is answered.
  if (!link || link->quiet_ || link->ctx_ != c || status == REDIS_OK) return;
  // hiredis frees the context once this returns.
  link->ctx_ = nullptr;
  link->lost(c->errstr[0] ? c->errstr : "connect failed");
}

void RedisLink::on_disconnect(const redisAsyncContext* c, int status) {
  auto* link = static_cast<RedisLink*>(c->data);
  // drop() clears ctx_ before freeing, so a context given up that way does not report its loss a
  // second time.
  if (!link || link->quiet_ || link->ctx_ != c) return;
  link->ctx_ = nullptr;
  link->lost(status == REDIS_OK ? "closed" : (c->errstr[0] ? c->errstr : "connection lost"));
}

void RedisLink::lost(const std::string& why) {
  resolving_ = false;
  up_ = false;
  pending_ = 0;
  deadline_.cancel();
  // Comes last because the owner may call drop() from inside it, as RedisCluster::on_link does;
  // with resolving_ and ctx_ already cleared, that call returns at once.
  if (!quiet_) state_(false, why);
}

// The gentle way to close: hiredis still sends what is queued and delivers the answers due before
// on_disconnect() runs, whereas drop() cuts them off.
void RedisLink::disconnect() {
  deadline_.cancel();
  if (ctx_) redisAsyncDisconnect(ctx_);
  resolving_ = false;
  resolver_.cancel();
}

void RedisLink::drop(const std::string& why) {
  if (resolving_) {
    resolving_ = false;
    resolver_.cancel();
    return lost(why);
  }
  auto* c = std::exchange(ctx_, nullptr);
  // With no lookup and no context there is nothing to lose, so repeated drops stay silent.
  if (!c) return;
  // The callbacks of replies still due run now, with no reply; the link reports its loss once.
  up_ = false;
  // With up_ already false, a callback that issues a new command() during this gets a posted null
  // instead of using the dying context.
  redisAsyncFree(c);
  lost(why);
}

}  // namespace dropwave::signal::detail
