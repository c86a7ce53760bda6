#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "tests/support/temp_dir.h"

namespace murvo::testing {

class ServerProcess;

// A MariaDB server of one test's own, so the test can really stop and start it without
// disturbing the server every other test shares. It runs in a TempDir on a free loopback port,
// with the flags scripts/with-test-services uses, and holds one inventory database made from
// schema.sql, reached as a user with a password (holding ; # and %) over TCP. The port lies below
// the range the kernel draws outgoing connections' local ports from, so no client takes it while
// the server is stopped.
//
// stop() and start() keep the port and the data, so clients that reconnect find the same address
// and the same rows. The server is killed when the object is destroyed, and also when the thread
// that started it ends (so a test that crashes leaves no server behind): construct and start()
// from the test's own thread; stop() may be called from any. One thread at a time.
//
// Besides the inventory's user, which has rights on the inventory database only (as the programs'
// login would), an administrator login reaches the whole server: for a test that sets global
// variables, reads information_schema.INNODB_TRX, kills another session or creates a login.
class PrivateMariadb {
 public:
  // Installs the data folder (a copy of one made once per test process), starts the server and
  // creates the users, the database and the tables. `extra_args` go to the server after its own
  // flags, on every start, so they override them: {"--log-bin=binlog", "--server-id=1",
  // "--binlog-format=STATEMENT"} writes a binary log into the data folder. Throws
  // std::runtime_error, with the end of the server's error log, when the server does not start.
  PrivateMariadb() : PrivateMariadb(std::vector<std::string>{}) {}
  explicit PrivateMariadb(std::vector<std::string> extra_args);
  ~PrivateMariadb();
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;

  // SIGTERM, then waits until the process is gone. Connections made by clients break.
  void stop();
  // Starts the server again on the same port and data; returns once it accepts connections.
  void start();
  bool running() const;
  // The end of the server's error log, for a failure message.
  std::string log_tail() const;

  const db::ConnectParams& params() const { return params_; }
  // The administrator login, with every right on the server, in the inventory database.
  const db::ConnectParams& admin_params() const { return admin_params_; }
  // The [mysql] section of a config.conf that points at this server's database.
  std::string mysql_section() const;

  // Runs one statement on the test's own connection, opened again after a restart.
  // Throws db::DbError, also while the server is stopped.
  db::Result run(std::string_view sql, std::vector<db::Value> values = {});

 private:
  void launch(const std::vector<std::string>& first_start_args);

  TempDir dir_;
  const std::vector<std::string> extra_args_;
  db::ConnectParams params_;
  db::ConnectParams admin_params_;
  std::unique_ptr<ServerProcess> process_;
  std::optional<db::Connection> connection_;
};

// A Redis server of one test's own, on a free loopback port, saving nothing: a restarted server
// starts empty, as a real one that lost its memory does. Killed when the object is destroyed or
// the thread that started it ends, as with PrivateMariadb. One thread at a time.
class PrivateRedis {
 public:
  // `extra_args` go to the server after its own flags, on every start: {"--requirepass", "pw",
  // "--user", "alice", "on", ">pw2", "~*", "+@all"} asks for a password and adds an ACL user.
  // Throws std::runtime_error, with the end of the server's log, when the server does not start.
  PrivateRedis() : PrivateRedis(std::vector<std::string>{}) {}
  explicit PrivateRedis(std::vector<std::string> extra_args);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // SIGTERM, then waits until the process is gone.
  void stop();
  // Starts an empty server again on the same port; returns once it accepts connections.
  void start();
  bool running() const;
  // The end of the server's log, for a failure message.
  std::string log_tail() const;

  const std::string& host() const { return host_; }
  // The port as a settings file writes it.
  std::string port() const { return std::to_string(port_); }
  // The [redis] section of a config.conf that points at this server.
  std::string redis_section() const;
  // A new client of this server, logged in as `options` say. Throws RedisError while it is
  // stopped, or when the login is refused.
  RedisClient client(const RedisOptions& options = {}) const;

 private:
  void launch();

  TempDir dir_;
  const std::vector<std::string> extra_args_;
  const std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// A certificate authority made for one test, the server certificate it signed (for 127.0.0.1
// only, so that a connection to "localhost" fails the host name check), and a second authority
// that signed nothing, all in a TempDir of their own. Made with the openssl program; EC keys keep
// it quick. Throws std::runtime_error when openssl fails.
class TestCertificates {
 public:
  TestCertificates();

  std::string ca() const { return dir_.file("ca.pem"); }
  std::string other_ca() const { return dir_.file("other_ca.pem"); }
  std::string server_cert() const { return dir_.file("server.pem"); }
  std::string server_key() const { return dir_.file("server.key"); }
  // The flags that make a PrivateMariadb offer TLS with the server certificate.
  std::vector<std::string> mariadb_args() const;

 private:
  TempDir dir_;
};

}  // namespace murvo::testing
