#include "common/redis_client.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace murvo {
namespace {

struct ReplyFreer {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFreer>;

// One command as hiredis takes it: pointers into, and lengths of, strings the caller keeps alive
// until the command has been sent or buffered.
class Command {
 public:
  Command(std::initializer_list<std::string_view> args) {
    argv_.reserve(args.size());
    lengths_.reserve(args.size());
    for (std::string_view a : args) {
      argv_.push_back(a.data());
      lengths_.push_back(a.size());
    }
  }
  const char* name() const { return argv_.front(); }  // always a literal, so NUL-terminated
  int argc() const { return static_cast<int>(argv_.size()); }
  const char** argv() { return argv_.data(); }
  const std::size_t* lengths() const { return lengths_.data(); }

 private:
  std::vector<const char*> argv_;
  std::vector<std::size_t> lengths_;
};

[[noreturn]] void fail(std::string_view command, std::string_view detail) {
  throw RedisError("redis " + std::string(command) + " failed: " + std::string(detail));
}

// hiredis leaves err at 0 only when it could not even allocate.
std::string_view context_error(const redisContext& c) { return c.err != 0 ? c.errstr : "out of memory"; }

std::string_view text_of(const redisReply& r) { return {r.str, r.len}; }

// hiredis 0.14 writes with write(2), so a server that hangs up while a pipeline is being sent
// raises SIGPIPE, which would end the whole program. The signal is blocked in this thread while
// hiredis writes and one that the write raised is taken off again, so the write fails with EPIPE
// and becomes a RedisError. Only this thread's mask changes; other threads keep theirs.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // One that was already pending came from elsewhere and is not ours to swallow.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_mask_;
  bool was_pending_ = false;
};

// Sends one command and waits for its reply; null when the transfer failed.
Reply send(redisContext* c, Command& command) {
  const SigpipeGuard guard;
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, command.argc(), command.argv(), command.lengths())));
}

// Sends one command and waits for its reply. An error reply is a RedisError too.
Reply run(redisContext* c, Command command) {
  Reply reply = send(c, command);
  if (!reply) fail(command.name(), context_error(*c));
  if (reply->type == REDIS_REPLY_ERROR) fail(command.name(), text_of(*reply));
  return reply;
}

int parse_port(const std::string& text) {
  unsigned port = 0;
  const char* end = text.data() + text.size();
  // For an unsigned type from_chars takes digits only (no sign, space or 0x) and reports a value
  // too large for it rather than wrapping round.
  const auto [stop, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || stop != end || port < 1 || port > 65535) {
    throw RedisError("redis port '" + text + "' is not a port number");
  }
  return static_cast<int>(port);
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000);
  return tv;
}

// Checks that a reply is an array of strings and takes them out.
std::vector<std::string> strings_of(const redisReply& reply, const char* command) {
  if (reply.type != REDIS_REPLY_ARRAY) fail(command, "unexpected reply type " + std::to_string(reply.type));
  std::vector<std::string> out;
  out.reserve(reply.elements);
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply& element = *reply.element[i];
    if (element.type != REDIS_REPLY_STRING) {
      fail(command, "unexpected element type " + std::to_string(element.type));
    }
    out.emplace_back(text_of(element));
  }
  return out;
}

// Checks that a reply is a flat array of field, value, field, value ... and pairs them up.
std::vector<std::pair<std::string, std::string>> fields_of(const redisReply& reply, const char* command) {
  std::vector<std::string> flat = strings_of(reply, command);
  if (flat.size() % 2 != 0) fail(command, "odd number of elements in the reply");
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(flat.size() / 2);
  for (std::size_t i = 0; i < flat.size(); i += 2) fields.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  return fields;
}

// Buffers one command of a pipeline. When even that fails, part of the pipeline sits in the
// output buffer; sending it with a later command would be worse than having no connection at
// all, so the connection is dropped. (A template only so that it takes the client's own deleter.)
template <typename Context>
void append(Context& context, Command command) {
  if (redisAppendCommandArgv(context.get(), command.argc(), command.argv(), command.lengths()) != REDIS_OK) {
    context.reset();
    fail(command.name(), "out of memory");
  }
}

// The next reply of a pipeline; a failed transfer is a RedisError naming `command`.
Reply next_reply(redisContext* c, std::string_view command) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) fail(command, context_error(*c));
  return Reply(static_cast<redisReply*>(raw));
}

// One command of the login. Its failure names the server, as a failed connection does, and shows
// `label`, never the command's arguments (AUTH carries the password).
void log_in(redisContext* c, const std::string& where, const std::string& label, Command command) {
  const Reply reply = send(c, command);
  const std::string failed = where + ": " + label + " failed: ";
  if (!reply) throw RedisError(failed + std::string(context_error(*c)));
  if (reply->type == REDIS_REPLY_ERROR) throw RedisError(failed + std::string(text_of(*reply)));
}

bool is_wrong_type(const redisReply& r) { return r.type == REDIS_REPLY_ERROR && text_of(r).starts_with("WRONGTYPE"); }

}  // namespace

void RedisClient::ContextFreer::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(const std::string& host, const std::string& port, const RedisOptions& options,
                         std::chrono::milliseconds timeout) {
  const int number = parse_port(port);
  const std::string where = "Redis " + host + ":" + std::to_string(number);
  if (timeout <= std::chrono::milliseconds::zero()) {
    throw RedisError(where + ": time-out " + std::to_string(timeout.count()) + " ms is not positive");
  }
  if (!options.username.empty() && options.password.empty()) {
    throw RedisError(where + ": a username needs a password");
  }
  if (options.db < 0) throw RedisError(where + ": database " + std::to_string(options.db) + " is not a database number");
  const timeval tv = to_timeval(timeout);
  context_.reset(redisConnectWithTimeout(host.c_str(), number, tv));
  if (!context_ || context_->err != 0) {
    throw RedisError(where + ": connect failed: " + std::string(context_ ? context_error(*context_) : "out of memory"));
  }
  // The connect time-out covers only connecting; this one bounds every later read and write.
  if (redisSetTimeout(context_.get(), tv) != REDIS_OK) {
    throw RedisError(where + ": setting the time-out failed: " + std::string(context_error(*context_)));
  }
  if (!options.password.empty()) {
    if (options.username.empty()) {
      log_in(context_.get(), where, "AUTH", {"AUTH", options.password});
    } else {
      log_in(context_.get(), where, "AUTH", {"AUTH", options.username, options.password});
    }
  }
  if (options.db != 0) {
    const std::string db = std::to_string(options.db);
    log_in(context_.get(), where, "SELECT " + db, {"SELECT", db});
  }
}

RedisClient::RedisClient(RedisClient&&) noexcept = default;
RedisClient& RedisClient::operator=(RedisClient&&) noexcept = default;
RedisClient::~RedisClient() = default;

redisContext* RedisClient::context_for(const char* command) const {
  if (!context_) fail(command, "not connected");
  return context_.get();
}

std::vector<std::string> RedisClient::hkeys(const std::string& key) {
  const Reply reply = run(context_for("HKEYS"), {"HKEYS", key});
  return strings_of(*reply, "HKEYS");
}

std::vector<std::pair<std::string, std::string>> RedisClient::hgetall(const std::string& key) {
  const Reply reply = run(context_for("HGETALL"), {"HGETALL", key});
  return fields_of(*reply, "HGETALL");
}

std::vector<HashRead> RedisClient::hgetall_many(const std::vector<std::string>& keys) {
  std::vector<HashRead> reads;
  if (keys.empty()) return reads;
  (void)context_for("HGETALL");  // throws when not connected
  for (const std::string& key : keys) append(context_, {"HGETALL", key});

  // Every reply is read even after an error reply, so the next command gets its own answer.
  reads.resize(keys.size());
  std::optional<std::string> first_error;
  const SigpipeGuard guard;
  for (HashRead& read : reads) {
    const Reply reply = next_reply(context_.get(), "HGETALL");
    if (is_wrong_type(*reply)) {
      read.other_type = true;
    } else if (reply->type == REDIS_REPLY_ERROR) {
      if (!first_error) first_error = "redis HGETALL failed: " + std::string(text_of(*reply));
    } else if (!first_error) {
      try {
        read.fields = fields_of(*reply, "HGETALL");
      } catch (const RedisError& e) {
        first_error = e.what();  // an answer of a shape HGETALL never gives; read on all the same
      }
    }
  }
  if (first_error) throw RedisError(*first_error);
  return reads;
}

void RedisClient::del(const std::string& key) {
  const Reply reply = run(context_for("DEL"), {"DEL", key});
  if (reply->type != REDIS_REPLY_INTEGER) fail("DEL", "unexpected reply type " + std::to_string(reply->type));
}

void RedisClient::rewrite_hash(const std::string& key, bool delete_first,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  const HashRewrite rewrite{key, delete_first, fields};
  rewrite_hashes({&rewrite, 1});
}

void RedisClient::rewrite_hashes(std::span<const HashRewrite> rewrites) {
  if (rewrites.empty()) return;
  redisContext* c = context_for("MULTI");
  for (const HashRewrite& r : rewrites) {
    append(context_, {"MULTI"});
    if (r.delete_first) append(context_, {"DEL", r.key});
    for (const auto& [field, value] : r.fields) append(context_, {"HSET", r.key, field, value});
    append(context_, {"EXEC"});
  }

  // Every reply is read even after an error reply, so the next command gets its own answer.
  // The first error is the one to report: a command refused while queueing also makes EXEC fail,
  // with a less telling EXECABORT.
  std::optional<std::string> first_error;
  const SigpipeGuard guard;
  for (const HashRewrite& r : rewrites) {
    // Reply i answers the i-th command of this rewrite: MULTI, then DEL when asked, the HSETs, and EXEC last.
    const std::size_t first_hset = r.delete_first ? 2 : 1;
    const std::size_t exec = first_hset + r.fields.size();
    const auto name_of = [&](std::size_t i) {
      return i == 0 ? "MULTI" : i == exec ? "EXEC" : i < first_hset ? "DEL" : "HSET";
    };
    const auto note = [&](std::size_t i, const redisReply& reply) {
      if (reply.type == REDIS_REPLY_ERROR && !first_error) {
        first_error = "redis " + std::string(name_of(i)) + " failed: " + std::string(text_of(reply));
      }
    };
    for (std::size_t i = 0; i <= exec; ++i) {
      const Reply reply = next_reply(c, name_of(i));
      note(i, *reply);
      if (i != exec || reply->type == REDIS_REPLY_ERROR) continue;
      if (reply->type != REDIS_REPLY_ARRAY) {
        // A nil EXEC means the transaction was discarded; no WATCH is used, but say so plainly.
        if (!first_error) {
          first_error = std::string("redis EXEC failed: ") +
                        (reply->type == REDIS_REPLY_NIL ? "transaction discarded"
                                                        : "unexpected reply type " + std::to_string(reply->type));
        }
        continue;
      }
      // Errors at run time (WRONGTYPE) do not abort a transaction; they come back inside EXEC's
      // array, one element per queued command.
      for (std::size_t j = 0; j < reply->elements; ++j) note(j + 1, *reply->element[j]);
    }
  }
  if (first_error) throw RedisError(*first_error);
}

std::vector<HashLength> RedisClient::hlen_many(std::span<const std::string> keys) {
  std::vector<HashLength> lengths;
  if (keys.empty()) return lengths;
  (void)context_for("HLEN");  // throws when not connected
  for (const std::string& key : keys) append(context_, {"HLEN", key});
  lengths.resize(keys.size());
  const SigpipeGuard guard;
  for (HashLength& length : lengths) {
    const Reply reply = next_reply(context_.get(), "HLEN");
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer >= 0) {
      length.fields = static_cast<std::size_t>(reply->integer);
    } else if (reply->type == REDIS_REPLY_ERROR) {
      length.error = "redis HLEN failed: " + std::string(text_of(*reply));
    } else {
      length.error = "redis HLEN failed: unexpected reply type " + std::to_string(reply->type);
    }
  }
  return lengths;
}

}  // namespace murvo
