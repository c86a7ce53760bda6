#include "common/mysql_client.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <system_error>

namespace murvo::db {
namespace {

// mysql_init() initialises the library on first use, which is not safe from two threads at once.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool is_integer_type(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// Integer columns become integers; an unsigned value beyond the signed range stays text rather
// than wrapping round.
Value to_value(const char* data, unsigned long length, enum_field_types type) {
  if (data == nullptr) return std::monostate{};
  if (is_integer_type(type)) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(data, data + length, n);
    if (ec == std::errc() && end == data + length) return n;
  }
  return std::string(data, length);
}

DbError statement_error(MYSQL* m) {
  return DbError(DbError::Kind::kStatement, mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

DbError statement_error(MYSQL_STMT* st) {
  return DbError(DbError::Kind::kStatement, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Connector/C verifies neither the certificate nor the host name unless told, and without
// enforcement it talks plain to a server that offers no TLS.
void require_tls(MYSQL* m, const Tls& tls) {
  const auto refuse = [](const std::string& why) {
    return DbError(DbError::Kind::kConnect, CR_SSL_CONNECTION_ERROR, "HY000", why);
  };
  if (!tls.ssl_ca.empty()) {
    // The library's own text for a missing file, "No such file or directory (2)", names no file.
    if (!std::ifstream(tls.ssl_ca)) {
      throw refuse("CA file " + tls.ssl_ca + ": cannot open: " + std::generic_category().message(errno));
    }
    if (mysql_options(m, MYSQL_OPT_SSL_CA, tls.ssl_ca.c_str()) != 0) throw refuse("the client library takes no CA file");
  }
  const my_bool on = 1;
  if (mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on) != 0 || mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0) {
    throw refuse("the client library cannot require a verified TLS connection");
  }
}

// The values are this program's own numbers, written into the text: nothing to escape, and a SET
// that goes out once per connection gains nothing from being prepared.
void set_limits(MYSQL* m, const SessionLimits& limits) {
  const auto refused = [m] {
    return DbError(DbError::Kind::kConnect, mysql_errno(m), mysql_sqlstate(m),
                   std::string("session limits not set: ") + mysql_error(m));
  };
  const std::string wait = std::to_string(limits.lock_wait.count());
  const std::string idle = std::to_string(limits.idle_transaction.count());
  const std::string waits = "SET SESSION innodb_lock_wait_timeout = LEAST(@@GLOBAL.innodb_lock_wait_timeout, " + wait +
                            "), lock_wait_timeout = LEAST(@@GLOBAL.lock_wait_timeout, " + wait + ")";
  const std::string with_idle = waits + ", idle_transaction_timeout = " + idle;
  if (mysql_real_query(m, with_idle.data(), with_idle.size()) == 0) return;
  if (mysql_errno(m) != ER_UNKNOWN_SYSTEM_VARIABLE) throw refused();
  // Without it, an idle session at the same value: a pooled connection then opens again more
  // often, which costs a connect and nothing else.
  const std::string with_wait = waits + ", wait_timeout = " + idle;
  if (mysql_real_query(m, with_wait.data(), with_wait.size()) != 0) throw refused();
}

struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

DbError::DbError(Kind kind, unsigned code, std::string sqlstate, const std::string& message)
    : std::runtime_error(message), kind_(kind), code_(code), sqlstate_(std::move(sqlstate)) {}

std::string DbError::describe() const {
  std::string out = kind_ == Kind::kConnect ? "connect error " : "statement error ";
  out += std::to_string(code_);
  if (!sqlstate_.empty()) out += " (" + sqlstate_ + ")";
  return out + ": " + what();
}

void Connection::Closer::operator()(st_mysql* m) const { mysql_close(m); }
void Connection::StatementCloser::operator()(st_mysql_stmt* st) const { mysql_stmt_close(st); }

// A connection holds few distinct statements (the system's own texts); the bound only guards
// against a caller that would prepare ever new texts.
constexpr std::size_t kMaxCachedStatements = 64;

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Connection Connection::open(const ConnectParams& p) {
  init_library_once();
  std::unique_ptr<st_mysql, Closer> handle(mysql_init(nullptr));
  if (!handle) throw DbError(DbError::Kind::kConnect, CR_OUT_OF_MEMORY, "HY000", "out of memory");
  MYSQL* m = handle.get();
  const unsigned connect_timeout = static_cast<unsigned>(p.connect_timeout.count());
  const unsigned io_timeout = static_cast<unsigned>(p.io_timeout.count());
  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean a unix socket
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (io_timeout > 0) {
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  }
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  if (p.tls.on()) require_tls(m, p.tls);
  if (p.port < 0 || p.port > 65535) {
    throw DbError(DbError::Kind::kConnect, CR_CONN_HOST_ERROR, "HY000",
                  "port " + std::to_string(p.port) + " is not a TCP port");
  }
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                          static_cast<unsigned>(p.port), nullptr, 0)) {
    throw DbError(DbError::Kind::kConnect, mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  }
  if (p.limits) set_limits(m, *p.limits);
  return Connection(std::move(handle));
}

bool Connection::ping() { return handle_ && mysql_ping(handle_.get()) == 0; }

Result Connection::run(std::string_view sql, std::span<const Value> params) {
  return params.empty() ? run_text(sql) : run_prepared(sql, params);
}

Result Connection::run_text(std::string_view sql) {
  MYSQL* m = handle_.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw statement_error(m);
  Result result;
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(m));
  if (!res) {
    if (mysql_field_count(m) != 0) throw statement_error(m);  // a result set was due but not read
    result.affected_rows = mysql_affected_rows(m);
    return result;
  }
  const unsigned n = mysql_num_fields(res.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<Value>& out = result.rows.emplace_back();
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.push_back(to_value(row[i], lengths[i], fields[i].type));
  }
  if (mysql_errno(m) != 0) throw statement_error(m);  // the row stream broke off
  return result;
}

Result Connection::run_prepared(std::string_view sql, std::span<const Value> params) {
  auto cached = statements_.find(sql);
  if (cached == statements_.end()) {
    MYSQL* m = handle_.get();
    Statement stmt(mysql_stmt_init(m));
    if (!stmt) throw statement_error(m);
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) throw statement_error(stmt.get());
    if (statements_.size() >= kMaxCachedStatements) statements_.clear();
    cached = statements_.emplace(std::string(sql), std::move(stmt)).first;
  }
  try {
    return execute(cached->second.get(), params);
  } catch (const DbError&) {
    // A failed statement may be stale (its table changed) or its connection gone: prepare anew.
    statements_.erase(cached);
    throw;
  }
}

Result Connection::execute(st_mysql_stmt* st, std::span<const Value> params) {
  if (mysql_stmt_param_count(st) != params.size()) {
    throw DbError(DbError::Kind::kStatement, CR_PARAMS_NOT_BOUND, "HY000",
                  "statement takes " + std::to_string(mysql_stmt_param_count(st)) + " values, " +
                      std::to_string(params.size()) + " given");
  }

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      lengths[i] = s->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
      b.length = &lengths[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (mysql_stmt_bind_param(st, binds.data()) != 0) throw statement_error(st);
  if (mysql_stmt_execute(st) != 0) throw statement_error(st);

  Result result;
  std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) throw statement_error(st);
    result.affected_rows = mysql_stmt_affected_rows(st);
    return result;
  }

  // Ask the client to measure each column while buffering, so every column can be fetched as
  // text into a buffer of the right size.
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  if (mysql_stmt_store_result(st) != 0) throw statement_error(st);

  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<MYSQL_BIND> out_binds(n);
  std::vector<std::vector<char>> buffers(n);
  std::vector<unsigned long> out_lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    result.columns.emplace_back(fields[i].name, fields[i].name_length);
    buffers[i].resize(fields[i].max_length + 1);
    MYSQL_BIND& b = out_binds[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[i].data();
    b.buffer_length = buffers[i].size();
    b.length = &out_lengths[i];
    b.is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(st, out_binds.data()) != 0) throw statement_error(st);
  // The buffered rows belong to this execution only; the statement is run again later.
  struct FreeResult {
    MYSQL_STMT* st;
    ~FreeResult() { mysql_stmt_free_result(st); }
  } free_result{st};
  while (true) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) throw statement_error(st);
    // MYSQL_DATA_TRUNCATED cannot happen: every buffer was sized from the measured maximum.
    std::vector<Value>& row = result.rows.emplace_back();
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      row.push_back(nulls[i] ? Value{} : to_value(buffers[i].data(), out_lengths[i], fields[i].type));
    }
  }
  return result;
}

}  // namespace murvo::db
