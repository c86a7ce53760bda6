#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;

namespace murvo::db {

// A column value or a bound parameter: SQL NULL, an integer, or text (everything that is not an
// integer column arrives as its text).
using Value = std::variant<std::monostate, std::int64_t, std::string>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Whether a connection is encrypted. With either set, it uses TLS and verifies the server's
// certificate and its host name against `ssl_ca`, or the system's CA store when `ssl_ca` is
// empty; a server without TLS is refused, never talked to in plain.
struct Tls {
  bool ssl = false;
  std::string ssl_ca;  // path of a CA file (PEM)

  bool on() const { return ssl || !ssl_ca.empty(); }
  bool operator==(const Tls&) const = default;
};

// Bounds the server keeps on a session, set as the connection opens, so that the server itself
// ends what a client that stopped (paused, cut off) left waiting or open.
struct SessionLimits {
  // innodb_lock_wait_timeout and lock_wait_timeout, at most this; a server set shorter keeps its own.
  std::chrono::seconds lock_wait{5};
  // idle_transaction_timeout: an open transaction left idle this long is rolled back and its
  // session closed. A server without that variable gets wait_timeout at this value instead.
  std::chrono::seconds idle_transaction{30};

  bool operator==(const SessionLimits&) const = default;
};

// Where and how to connect. The time-outs are parameters so that tests can use short ones.
struct ConnectParams {
  std::string host;
  std::int64_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  std::chrono::seconds connect_timeout{5};
  // Bounds each network read and write, so that a server that stops answering mid-statement
  // cannot hold a caller for ever. Zero means no bound.
  std::chrono::seconds io_timeout{60};
  Tls tls;
  // Nothing: the server's own values.
  std::optional<SessionLimits> limits;
};

// Every failure of the database client, with the most specific description the server or the
// client library gave. Callers never see Connector/C error codes directly except through code().
class DbError : public std::runtime_error {
 public:
  enum class Kind { kConnect, kStatement };
  DbError(Kind kind, unsigned code, std::string sqlstate, const std::string& message);

  Kind kind() const { return kind_; }
  unsigned code() const { return code_; }
  // "connect error 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"
  std::string describe() const;

 private:
  Kind kind_;
  unsigned code_;
  std::string sqlstate_;
};

struct Result {
  std::vector<std::string> columns;       // names or aliases, in statement order
  std::vector<std::vector<Value>> rows;   // in the order the server sent them
  std::uint64_t affected_rows = 0;        // for writes
};

// One open connection, in autocommit. Movable, not copyable; closes itself.
// One thread at a time may use a connection.
class Connection {
 public:
  // Opens a TCP connection and sets the session's limits, if any. Throws DbError(kConnect), also
  // when the limits cannot be set, for a CA file that cannot be read and a certificate that does
  // not verify (with the client library's text, e.g. "TLS/SSL error:
  // self-signed certificate in certificate chain").
  static Connection open(const ConnectParams& params);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs one statement. With no parameters the text goes out as written (text protocol);
  // with parameters it is prepared and every value is bound, never joined into the text.
  // A prepared statement is kept for the connection's life and re-executed, which halves the
  // round trips of a statement run many times (one per channel in a publication).
  // Throws DbError(kStatement), also when the connection was lost.
  Result run(std::string_view sql, std::span<const Value> params = {});

  // True when the server still answers on this connection.
  bool ping();

 private:
  struct Closer {
    void operator()(st_mysql* m) const;
  };
  struct StatementCloser {
    void operator()(st_mysql_stmt* st) const;
  };
  using Statement = std::unique_ptr<st_mysql_stmt, StatementCloser>;

  explicit Connection(std::unique_ptr<st_mysql, Closer> handle) : handle_(std::move(handle)) {}
  Result run_text(std::string_view sql);
  Result run_prepared(std::string_view sql, std::span<const Value> params);
  Result execute(st_mysql_stmt* st, std::span<const Value> params);

  // Declared after handle_, so that the statements are closed before their connection.
  std::unique_ptr<st_mysql, Closer> handle_;
  std::map<std::string, Statement, std::less<>> statements_;
};

}  // namespace murvo::db
