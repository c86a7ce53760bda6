#include "tests/support/private_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/test_services.h"

namespace murvo::testing {

// A server program in the background, its standard output and error appended to one file.
// Not thread-safe; the owner serialises.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& output_path);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running();
  // SIGTERM, then waits for the process to end. Kills it and throws when `timeout` passes first.
  void terminate(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReadyWait{60};
constexpr std::chrono::seconds kStopWait{60};
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr int kPortAttempts = 5;

// The private server's login. The password holds ; # and % so that settings must carry it as written.
constexpr const char* kUser = "murvo";
constexpr const char* kPassword = "pr;iv#at%e";
constexpr const char* kDatabase = "murvo";
constexpr const char* kAdminUser = "murvo_admin";
constexpr const char* kAdminPassword = "admin-login";

// execv takes no search path, and mariadbd lives in an sbin folder that an ordinary user's PATH
// may leave out.
std::string program(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(folders);
  for (std::string folder; std::getline(in, folder, ':');) {
    if (folder.empty()) continue;
    const std::string path = folder + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " not found in PATH or the sbin folders");
}

std::vector<std::string> as_root_flag() {
  // mariadbd refuses to run as root unless told to.
  if (::geteuid() == 0) return {"--user=root"};
  return {};
}

bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// A free port below the range from which the kernel draws the local ports of outgoing
// connections: while a server is stopped, no client connection of any process can take its port,
// so that start() finds it free again.
int server_port() {
  constexpr int kLowest = 10000;
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  if (ephemeral_low <= kLowest + 1000) return unused_local_port();  // no room below it
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      port = pick(random);
    }
    if (port_is_free(port)) return port;
  }
  throw std::runtime_error("no free port below " + std::to_string(ephemeral_low));
}

std::size_t file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

std::string tail(const std::string& text, std::size_t from) {
  constexpr std::size_t kShown = 3000;
  from = std::min(from, text.size());
  if (text.size() - from > kShown) from = text.size() - kShown;
  return text.substr(from);
}

// The log of every start is appended to the same file, so readiness is looked for only in what
// this start wrote, after `from`.
void wait_until_ready(ServerProcess& process, const std::string& log, std::size_t from, std::string_view ready_text,
                      const std::string& what) {
  const auto deadline = Clock::now() + kReadyWait;
  while (true) {
    const std::string content = read_file(log);
    if (content.size() > from && content.find(ready_text, from) != std::string::npos) return;
    if (!process.running()) throw std::runtime_error(what + " ended before it was ready:\n" + tail(content, from));
    if (Clock::now() > deadline) {
      throw std::runtime_error(what + " not ready within " + std::to_string(kReadyWait.count()) + " s:\n" +
                               tail(content, from));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void run_or_throw(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir) {
  const ProcessResult r = run_process(binary, args, workdir, std::chrono::seconds(120));
  if (r.exit_status != 0) {
    throw std::runtime_error(binary + " failed (status " + std::to_string(r.exit_status) + "):\n" + r.out + r.err);
  }
}

// mariadb-install-db takes over a second, more on a loaded machine; every server of the process
// starts from a copy of the folder it made once.
const std::string& installed_data_template() {
  struct Template {
    TempDir dir;
    std::string data = dir.file("data");
  };
  static std::mutex mutex;
  static std::unique_ptr<Template> made;
  std::lock_guard<std::mutex> lock(mutex);
  if (!made) {
    auto fresh = std::make_unique<Template>();
    std::vector<std::string> args = {"--no-defaults"};
    for (const std::string& flag : as_root_flag()) args.push_back(flag);
    for (const char* flag : {"--auth-root-authentication-method=socket", "--skip-test-db", "--innodb-log-file-size=8M"}) {
      args.emplace_back(flag);
    }
    args.push_back("--datadir=" + fresh->data);
    // Its bootstrap server keeps temporary tables in the temporary folder; a folder of its own
    // keeps installs of tests running side by side apart.
    args.push_back("--tmpdir=" + fresh->dir.path());
    run_or_throw(program("mariadb-install-db"), args, fresh->dir.path());
    made = std::move(fresh);
  }
  return made->data;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& output_path) {
  std::vector<std::string> storage{binary};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  if (in >= 0 && out >= 0) pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec. A test that crashes or is killed must not
    // leave its server running: the kernel kills it when the thread that started it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &default_action, nullptr);
    sigaction(SIGPIPE, &default_action, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Sockets the test holds (health pages, listeners) must not live on in the server.
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid_ < 0) throw std::runtime_error("cannot start " + binary + " (output to " + output_path + ")");
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ServerProcess::running() {
  if (ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

void ServerProcess::terminate(std::chrono::milliseconds timeout) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
      throw std::runtime_error("server " + std::to_string(pid_) + " did not stop within " +
                               std::to_string(timeout.count()) + " ms of SIGTERM; killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

PrivateMariadb::PrivateMariadb(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
  params_.host = "127.0.0.1";
  params_.user = kUser;
  params_.password = kPassword;
  params_.database = kDatabase;
  admin_params_.host = params_.host;
  admin_params_.user = kAdminUser;
  admin_params_.password = kAdminPassword;
  admin_params_.database = kDatabase;
  run_or_throw(program("cp"), {"-a", installed_data_template(), dir_.file("data")}, dir_.path());

  // Run by the server itself on its first start, before it accepts connections; idempotent, since
  // a start that lost its port to another process is tried again on another one.
  const std::string init = dir_.write(
      "init.sql", std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase +
                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
                      "CREATE USER IF NOT EXISTS '" + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "';\n" +
                      "GRANT ALL PRIVILEGES ON " + kDatabase + ".* TO '" + kUser + "'@'127.0.0.1';\n" +
                      "CREATE USER IF NOT EXISTS '" + kAdminUser + "'@'127.0.0.1' IDENTIFIED BY '" + kAdminPassword +
                      "';\n" + "GRANT ALL PRIVILEGES ON *.* TO '" + kAdminUser + "'@'127.0.0.1' WITH GRANT OPTION;\n");
  for (int attempt = 1;; ++attempt) {
    params_.port = server_port();
    admin_params_.port = params_.port;
    try {
      launch({"--init-file=" + init});
      break;
    } catch (const std::runtime_error&) {
      if (attempt == kPortAttempts) throw;
    }
  }

  const std::string schema = read_file(schema_path());
  for (const std::string& statement : split_sql_script(schema)) run(statement);
}

PrivateMariadb::~PrivateMariadb() = default;

void PrivateMariadb::launch(const std::vector<std::string>& first_start_args) {
  const std::string log = dir_.file("error.log");
  std::vector<std::string> args = {"--no-defaults"};
  for (const std::string& flag : as_root_flag()) args.push_back(flag);
  for (const std::string& flag : {
           "--datadir=" + dir_.file("data"), std::string("--bind-address=") + params_.host,
           "--port=" + std::to_string(params_.port), "--socket=" + dir_.file("mysqld.sock"),
           "--pid-file=" + dir_.file("mysqld.pid"), "--log-error=" + log, std::string("--skip-name-resolve"),
           std::string("--innodb-buffer-pool-size=128M"), std::string("--innodb-log-file-size=8M"),
           std::string("--skip-log-bin"), std::string("--max-connections=500"),
           std::string("--innodb-flush-log-at-trx-commit=2"), std::string("--character-set-server=utf8mb4"),
           std::string("--collation-server=utf8mb4_unicode_ci")}) {
    args.push_back(flag);
  }
  args.insert(args.end(), first_start_args.begin(), first_start_args.end());
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  const std::size_t from = file_size(log);
  auto process = std::make_unique<ServerProcess>(program("mariadbd"), args, dir_.file("mysqld.out"));
  wait_until_ready(*process, log, from, "ready for connections", "mariadbd on port " + std::to_string(params_.port));
  process_ = std::move(process);
}

void PrivateMariadb::stop() {
  connection_.reset();
  if (process_) process_->terminate(kStopWait);
  process_.reset();
}

void PrivateMariadb::start() {
  if (running()) throw std::logic_error("the private MariaDB server is already running");
  launch({});
}

bool PrivateMariadb::running() const { return process_ && process_->running(); }

std::string PrivateMariadb::log_tail() const { return tail(read_file(dir_.file("error.log")), 0); }

std::string PrivateMariadb::mysql_section() const {
  return "[mysql]\nhost = " + params_.host + "\nport = " + std::to_string(params_.port) + "\nuser = " + params_.user +
         "\npasswd = " + params_.password + "\ndbname = " + params_.database + "\n";
}

db::Result PrivateMariadb::run(std::string_view sql, std::vector<db::Value> values) {
  if (!connection_) connection_.emplace(db::Connection::open(params_));
  try {
    return connection_->run(sql, values);
  } catch (const db::DbError&) {
    // A connection broken by a restart is opened again by the next call.
    connection_.reset();
    throw;
  }
}

PrivateRedis::PrivateRedis(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
  for (int attempt = 1;; ++attempt) {
    port_ = server_port();
    try {
      launch();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == kPortAttempts) throw;
    }
  }
}

PrivateRedis::~PrivateRedis() = default;

void PrivateRedis::launch() {
  const std::string log = dir_.file("redis.log");
  const std::size_t from = file_size(log);
  std::vector<std::string> args{"--bind", host_, "--port", port(), "--save", "", "--appendonly", "no", "--dir",
                                dir_.path(), "--daemonize", "no", "--logfile", log};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  auto process = std::make_unique<ServerProcess>(program("redis-server"), args, dir_.file("redis.out"));
  wait_until_ready(*process, log, from, "Ready to accept connections", "redis-server on port " + port());
  process_ = std::move(process);
}

void PrivateRedis::stop() {
  if (process_) process_->terminate(kStopWait);
  process_.reset();
}

void PrivateRedis::start() {
  if (running()) throw std::logic_error("the private Redis server is already running");
  launch();
}

bool PrivateRedis::running() const { return process_ && process_->running(); }

std::string PrivateRedis::log_tail() const { return tail(read_file(dir_.file("redis.log")), 0); }

std::string PrivateRedis::redis_section() const { return "[redis]\nhost = " + host_ + "\nport = " + port() + "\n"; }

RedisClient PrivateRedis::client(const RedisOptions& options) const {
  return RedisClient(host_, port(), options, std::chrono::seconds(5));
}

TestCertificates::TestCertificates() {
  const std::string openssl = program("openssl");
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  const auto request = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "req");
    args.insert(args.begin() + 1, new_key.begin(), new_key.end());
    run_or_throw(openssl, args, dir_.path());
  };
  request({"-x509", "-days", "30", "-keyout", dir_.file("ca.key"), "-out", ca(), "-subj", "/CN=murvo test CA"});
  request({"-x509", "-days", "30", "-keyout", dir_.file("other_ca.key"), "-out", other_ca(), "-subj", "/CN=murvo other CA"});
  request({"-keyout", server_key(), "-out", dir_.file("server.csr"), "-subj", "/CN=murvo test server"});
  const std::string extensions = dir_.write("server.ext", "subjectAltName=IP:127.0.0.1\n");
  run_or_throw(openssl,
               {"x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca(), "-CAkey", dir_.file("ca.key"), "-set_serial",
                "2", "-days", "30", "-extfile", extensions, "-out", server_cert()},
               dir_.path());
}

std::vector<std::string> TestCertificates::mariadb_args() const {
  return {"--ssl-ca=" + ca(), "--ssl-cert=" + server_cert(), "--ssl-key=" + server_key()};
}

}  // namespace murvo::testing
