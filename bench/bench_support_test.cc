// The benchmarks' own parts, whose faults would make every figure wrong without any case
// noticing: the health page farm, the traffic counts, the result lines and the clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/bench_env.h"
#include "bench/bench_time.h"
#include "bench/harness.h"
#include "bench/health_farm.h"
#include "bench/silent_nodes.h"
#include "bench/traffic.h"
#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "tests/support/health_page.h"

namespace murvo::bench {
namespace {

// A HEAD answer carries the Content-Length of the matching GET but no body, so it ends at the
// blank line. Tests take the length as sizeof minus one, to leave out the terminating zero.
constexpr char kHead200[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\n";
constexpr char kGet200[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok";
constexpr char kHead404[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n";
constexpr char kGet404[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
constexpr char kSink[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// One client connection to the farm, speaking raw bytes, so a test sees exactly what went over it.
class RawClient {
 public:
  // The connect blocks, and its outcome is only recorded. Tests assert connected() themselves,
  // since a constructor cannot use ASSERT macros.
  RawClient(const std::string& ip, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    // A short write counts as a failure and is not continued. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would end the whole test program.
    // ASSERT leaves only this method, so the calling test runs on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `size` bytes have come, the peer closed, or 5 s passed.
  std::string receive(std::size_t size) {
    // The result can be longer than `size`, since a read takes whatever is there. An exact
    // comparison therefore also catches surplus bytes that came along with the answer.
    std::string got;
    while (got.size() < size && !closed_) read_some(got);
    return got;
  }
  // Reads until the peer closes (or 5 s pass) and returns what came before.
  std::string receive_until_closed() {
    std::string got;
    while (!closed_) read_some(got);
    return got;
  }
  // This changes only when a read meets the end, an error or the timeout. It does not look at the
  // socket by itself.
  bool closed() const { return closed_; }
  // Whether anything has come that was not read yet, without waiting.
  bool has_unread() const {
    // The end of the stream makes a socket readable too, so a false result also means the peer has
    // not closed.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  void read_some(std::string& got) {
    // The 5 s apply to each read and start again with the next one. A timeout fails the test and
    // sets closed_ as well, because the loops in the receive methods would otherwise never end.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      ADD_FAILURE() << "no answer within 5 s";
      closed_ = true;
      return;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset. Both end the
    // connection for the test.
    if (n <= 0) {
      closed_ = true;
      return;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

TEST(HealthFarm, AnswersByMethodAndPath) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip});
  ASSERT_EQ(farm.served(), std::vector<std::string>{ip});
  struct Case {
    const char* label;
    std::string request;
    std::string answer;
  } cases[] = {
      {"HEAD of the page", "HEAD /check.html HTTP/1.1\r\nHost: x\r\n\r\n", kHead200},
      {"GET of the page, with a query", "GET /check.html?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n", kGet200},
      {"GET of another path", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", kGet404},
      {"HEAD of another path", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", kHead404},
  };
  // A new connection for each case keeps one answer from running into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(ip, 12000);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    EXPECT_EQ(client.receive(c.answer.size()), c.answer);
  }
  // Answers with 404 count as well, so all four cases are in the figure.
  EXPECT_EQ(farm.answered(), 4u);
  EXPECT_EQ(farm.sink_answered(), 0u);
}

TEST(HealthFarm, KeepsAConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip});
  RawClient client(ip, 12000);
  ASSERT_TRUE(client.connected());
  // Both requests go out in one send, so the farm has to find the border between them itself. The
  // expected bytes are the HEAD answer followed directly by the 404, which fixes the order.
  client.send("HEAD /check.html HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
  const std::string both = std::string(kHead200) + kGet404;
  EXPECT_EQ(client.receive(both.size()), both);
  // A third request on the same connection shows that neither pipelining nor a 404 ended it.
  client.send("GET /check.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(sizeof kGet200 - 1), kGet200);
  EXPECT_FALSE(client.closed());
}

TEST(HealthFarm, WaitsForTheRestOfARequestThatComesInPieces) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip});
  // In the last case the body is the five bytes "ab" and "cde". They must be consumed with their
  // request, or they would stand in front of the HEAD that follows on the same connection.
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
  } cases[] = {
      {"head cut in the request line", {"GET /che", "ck.html HTTP/1.1\r\n\r\n"}},
      {"head cut between its two blank lines", {"GET /check.html HTTP/1.1\r\n", "\r\n"}},
      {"body still on the way", {"GET /check.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(ip, 12000);
    ASSERT_TRUE(client.connected());
    for (const std::string& piece : c.pieces) client.send(piece);
    EXPECT_EQ(client.receive(sizeof kGet200 - 1), kGet200);
    // Exactly one answer: a second request on the same connection gets the next one.
    client.send("HEAD /check.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receive(sizeof kHead200 - 1), kHead200);
  }
}

TEST(HealthFarm, ClosesWhenTheClientAsksOrSpeaksNoHttp) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip});
  // The first two cases are answered and then closed, the last two closed without a byte. "Close"
  // is written with a capital to show that its case does not matter. A connection left open would
  // run into the read timeout and fail.
  struct Case {
    const char* label;
    std::string request;
    std::string answer_before_close;
  } cases[] = {
      {"Connection: close", "GET /check.html HTTP/1.1\r\nConnection: Close\r\n\r\n", kGet200},
      {"HTTP/1.0 without keep-alive", "HEAD /check.html HTTP/1.0\r\n\r\n", kHead200},
      {"no request line", "hello\r\n\r\n", ""},
      {"a length that is no number", "GET /check.html HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(ip, 12000);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    EXPECT_EQ(client.receive_until_closed(), c.answer_before_close);
  }
}

TEST(HealthFarm, SinkAnswersEveryRequestWithJson) {
  // The sink exists even when there are no page addresses to serve.
  HealthFarm farm({});
  ASSERT_GT(farm.sink_port(), 0);
  EXPECT_EQ(farm.sink_url(), "http://127.0.0.1:" + std::to_string(farm.sink_port()));
  RawClient client("127.0.0.1", farm.sink_port());
  ASSERT_TRUE(client.connected());
  client.send("GET /bot1:token/sendmessage?chat_id=1&text=x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(sizeof kSink - 1), kSink);
  // Sink answers have a counter of their own and leave the page count at zero.
  EXPECT_EQ(farm.sink_answered(), 1u);
  EXPECT_EQ(farm.answered(), 0u);
}

TEST(HealthFarm, LeavesOutAnAddressAnotherProgramHolds) {
  const std::string taken = murvo::testing::unique_loopback_address();
  const std::string open = murvo::testing::unique_loopback_address();
  // This socket must be there before the farm starts and stay open, so that the farm finds the
  // address in use. The farm then skips it and serves the rest, where SilentNodes throws.
  const murvo::testing::ListeningSocket other(taken, 12000, 4);
  HealthFarm farm({taken, open});
  EXPECT_EQ(farm.served(), std::vector<std::string>{open});
  EXPECT_EQ(farm.skipped(), std::vector<std::string>{taken});
}

TEST(HealthFarm, ServesEveryAddressWhateverLoopItFellTo) {
  std::vector<std::string> addresses;
  // Seven addresses do not divide evenly among three loops, so the uneven remainder is covered
  // too. The comparison with served() also fixes that the given order is kept.
  for (int i = 0; i < 7; ++i) addresses.push_back(murvo::testing::unique_loopback_address());
  HealthFarm farm(addresses, 12000, 3);
  ASSERT_EQ(farm.served(), addresses);
  for (const std::string& ip : addresses) {
    SCOPED_TRACE(ip);
    RawClient client(ip, 12000);
    ASSERT_TRUE(client.connected());
    client.send("HEAD /check.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receive(sizeof kHead200 - 1), kHead200);
  }
  // The sink is served too, by the first loop.
  RawClient sink("127.0.0.1", farm.sink_port());
  sink.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sink.receive(sizeof kSink - 1), kSink);
}

// Long enough that the sink's round trip, made meanwhile, never outlasts it.
constexpr std::chrono::milliseconds kLongDelay{500};

TEST(HealthFarmDelay, HoldsEachPageAnswerWhileTheSinkAnswersAtOnce) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip}, 12000, 1, kLongDelay);
  RawClient page(ip, 12000);
  ASSERT_TRUE(page.connected());
  // The page requests are sent before the sink's, so the sink's answer overtakes two that are
  // already waiting. With a single loop, a delay made by blocking that loop would hold the sink up
  // as well.
  page.send("HEAD /check.html HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
  RawClient sink("127.0.0.1", farm.sink_port());
  sink.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sink.receive(sizeof kSink - 1), kSink);
  EXPECT_FALSE(page.has_unread()) << "a page answered before its delay";
  const std::string both = std::string(kHead200) + kGet404;
  // The read limit of 5 s is ten times the delay of 500 ms, so waiting here is enough.
  EXPECT_EQ(page.receive(both.size()), both);
  EXPECT_EQ(farm.answered(), 2u);
}

TEST(HealthFarmDelay, AnswerForAClientThatLeftReachesNoLaterConnection) {
  const std::string ip = murvo::testing::unique_loopback_address();
  HealthFarm farm({ip}, 12000, 1, kLongDelay);
  // The loop serves the sink too, so by the sink's answer it has handled what came before.
  // Connected first, so that its descriptors are not the ones the leaving client frees.
  RawClient sink("127.0.0.1", farm.sink_port());
  // The ASSERT inside leaves only the lambda, not the test.
  const auto sink_round_trip = [&] {
    sink.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(sink.receive(sizeof kSink - 1), kSink);
  };
  {
    // The inner scope closes this client while its answer is still being held, well before the 500
    // ms are over.
    RawClient gone(ip, 12000);
    ASSERT_TRUE(gone.connected());
    gone.send("HEAD /check.html HTTP/1.1\r\n\r\n");
    sink_round_trip();  // its request is held
  }
  sink_round_trip();  // it has left: the next connection gets its descriptor, this process's
                      // table being the farm's too
  RawClient next(ip, 12000);
  ASSERT_TRUE(next.connected());
  // The abandoned request was a HEAD and this one is a GET, so the two answers differ by the body
  // "ok". A stray HEAD answer arriving first would put other bytes where the body belongs.
  next.send("GET /check.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.receive(sizeof kGet200 - 1), kGet200);
  next.send("HEAD /check.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.receive(sizeof kHead200 - 1), kHead200);
  // Two answers, each held for 500 ms, have come one after the other by now, so the abandoned
  // answer's time is long past and it would be visible here.
  EXPECT_FALSE(next.has_unread());
}

// Whether a non-blocking connect to ip:12000 completes, or is refused, within `wait`.
bool connect_settles_within(const std::string& ip, std::chrono::milliseconds wait) {
  // A non-blocking connect normally returns at once with the attempt under way. The socket becomes
  // writable when the attempt succeeds and also when it fails, so poll reports a refusal as
  // settled too.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in address = socket_address(ip, 12000);
  const bool at_once = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  pollfd p{fd, POLLOUT, 0};
  const bool settled = at_once || ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  ::close(fd);
  return settled;
}

TEST(SilentNodes, ConnectionsToThemNeverComplete) {
  const std::vector<std::string> addresses = {murvo::testing::unique_loopback_address(),
                                              murvo::testing::unique_loopback_address()};
  // The object has to outlive the loop, as the addresses are silent only while it holds them.
  const SilentNodes silent(addresses);
  EXPECT_EQ(silent.addresses(), addresses);
  for (const std::string& ip : addresses) {
    SCOPED_TRACE(ip);
    // Neither accepted nor refused: the SYN goes unanswered.
    EXPECT_FALSE(connect_settles_within(ip, std::chrono::milliseconds(300)));
  }
}

TEST(SilentNodes, RefusesAnAddressItCannotHave) {
  const std::string taken = murvo::testing::unique_loopback_address();
  const murvo::testing::ListeningSocket other(taken, 12000, 4);
  struct Case {
    const char* label;
    std::string address;
    std::string error;
  } cases[] = {
      {"held by another socket", taken, "silent node " + taken + ": bind: Address already in use"},
      {"no IPv4 address", "127.0.0", "not an IPv4 address: 127.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The first address is a good one, so the error comes when part of the work is done and must
      // name the second. The failure line after it is reached only if nothing was thrown.
      const SilentNodes silent({murvo::testing::unique_loopback_address(), c.address});
      ADD_FAILURE() << "no error";
    } catch (const BenchError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(CommandStats, TakesTheCallsOfEveryCommandAndNothingElse) {
  // The exec count is above 4294967295, so it would not survive a 32-bit counter. Entries with no
  // calls field or an empty one are left out of the map, not entered as zero.
  const std::string info =
      "# Commandstats\r\n"
      "cmdstat_hkeys:calls=3,usec=12,usec_per_call=4.00,rejected_calls=0,failed_calls=0\r\n"
      "cmdstat_exec:calls=12345678901,usec=1\r\n"
      "cmdstat_broken:usec=1\r\n"
      "cmdstat_empty:calls=,usec=1\r\n"
      "total_commands_processed:99\r\n";
  const auto calls = parse_command_stats(info);
  EXPECT_EQ(calls, (std::map<std::string, std::int64_t>{{"hkeys", 3}, {"exec", 12345678901}}));
}

// The servers count every client: nothing else may run meanwhile (the test runs serially).
TEST(TrafficMeter, CountsRoundTripsAsTheServersSawThem) {
  const Services services = services_from_environment();
  // This connection is opened before the meter starts, which is why db_connects is expected to be
  // 0. The Redis client is made after the start and counts as one.
  db::Connection db = db::Connection::open(services.mysql);
  TrafficMeter meter(services.mysql, services.redis_host, services.redis_port);
  meter.start();
  // A prepared statement twice (prepared once, then kept), a text query and a ping.
  (void)db.run("SELECT ? + 1", std::vector<db::Value>{std::int64_t{1}});
  (void)db.run("SELECT ? + 1", std::vector<db::Value>{std::int64_t{2}});
  (void)db.run("SELECT 1");
  ASSERT_TRUE(db.ping());
  // A connection, a read and a rewrite: MULTI, DEL, two HSETs and EXEC in one round trip.
  RedisClient redis(services.redis_host, services.redis_port, std::chrono::seconds(5));
  (void)redis.hkeys("bench-meter-test");
  redis.rewrite_hash("bench-meter-test", true, {{"url1", "a"}, {"url2", "b"}});
  const Traffic t = meter.stop();
  // The key is removed only after stop(), so this DEL is not in the figures.
  redis.del("bench-meter-test");

  EXPECT_EQ(t.db_connects, 0);
  EXPECT_EQ(t.db_prepares, 1);
  EXPECT_EQ(t.db_executes, 2);
  EXPECT_EQ(t.db_text_queries, 1);
  EXPECT_EQ(t.db_pings, 1);
  // One prepare, two executes, one text query and one ping make 5. The selects are the two
  // executes and the text query.
  EXPECT_EQ(t.db_round_trips(), 5);
  EXPECT_EQ(t.db_selects, 3);
  EXPECT_EQ(t.redis_connects, 1);
  // HKEYS is one command, and MULTI, DEL, two HSETs and EXEC are five more. The five travel
  // together, so there are only 2 round trips.
  EXPECT_EQ(t.redis_commands, 6);
  EXPECT_EQ(t.redis_round_trips, 2);
}

TEST(TrafficText, NamesTheLockStatementsTheFloorDoesNotMake) {
  Traffic op;
  op.db_executes = 300;  // per channel: the lock hand-over, the read, and one more SELECT
  op.db_selects = 300;
  op.db_do = 1;
  op.redis_round_trips = 600;
  op.redis_connects = 1;
  Traffic floor;
  floor.db_executes = 100;
  floor.db_selects = 100;
  floor.redis_round_trips = 600;
  // The figures are per item, here over 100. The 300 executes give db 3.0, and the 200 SELECTs
  // beyond the floor's 100 give lock 2.0. The single DO adds at most 0.01, which rounding to one
  // decimal hides. One Redis connect gives the 0.01 after the plus sign.
  EXPECT_EQ(traffic_text(op, floor, 100),
            "db 3.0 [lock 2.0 stmt] redis 6.0, conn 0.00+0.01; floor db 1.0 redis 6.0");
}

TEST(ResultLine, CarriesEveryFieldToTheRunner) {
  CaseResult r;
  r.name = "check-run";
  r.size = "2000 × 16 thr";
  r.items = 2000;
  r.unit = "node";
  // These figures and the floor are exact in binary, so they can be compared for equality. The
  // notes and the size hold spaces and characters outside ASCII, which must come back unchanged.
  r.runs = {1.25, 1.5, 0.125};
  r.floor_formula = 1.0625;
  r.traffic = "db 2.0 [lock 1.0 stmt] redis 6.0";
  r.peak_rss_kb = 40960;
  r.notes = {"two calls 42.0 ms", "probe fetch 250 µs ×5/node"};
  const CaseResult back = parse_result_line(result_line(r));
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.items, r.items);
  EXPECT_EQ(back.unit, r.unit);
  EXPECT_EQ(back.runs, r.runs);
  EXPECT_TRUE(back.floor_runs.empty());
  // With no floor runs, floor() falls back on the formula's value.
  EXPECT_EQ(back.floor(), 1.0625);
  EXPECT_EQ(back.traffic, r.traffic);
  EXPECT_EQ(back.peak_rss_kb, r.peak_rss_kb);
  EXPECT_EQ(back.notes, r.notes);
  EXPECT_EQ(back.median(), 1.25);
}

TEST(ResultLine, RefusesWhatIsNoResultLine) {
  // The first line lacks the leading "result" field. The second has it but stops after too few
  // fields.
  for (const char* line : {"bench: publication-100 ... 1.3 s", "result\tpublication\t100 ch"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parse_result_line(line), BenchError);
  }
}

TEST(Median, OfOddEvenAndNoRuns) {
  struct Case {
    std::vector<double> values;
    double median;
  } cases[] = {{{}, 0}, {{3}, 3}, {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(median_of(c.values), c.median);
  }
}

TEST(LoopbackAddresses, CountUpLeavingOutZeroAndBroadcastOctets) {
  // 256 addresses are just enough to cross from one third octet to the next, between indexes 253
  // and 254.
  const std::vector<std::string> a = loopback_addresses(9, 256);
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(a[0], "127.9.0.1");
  EXPECT_EQ(a[253], "127.9.0.254");
  EXPECT_EQ(a[254], "127.9.1.1");
  EXPECT_EQ(a[255], "127.9.1.2");
  // 254 * 256 = 65024 addresses fit, so one more must throw.
  EXPECT_THROW(loopback_addresses(9, 254 * 256 + 1), BenchError);
}

TEST(LineCounter, CountsLinesHoweverTheyAreWritten) {
  LineCounter counter;
  std::ostream out(&counter);
  // Single characters and blocks can reach a stream buffer by different functions, so both are
  // used. The newlines add up as 1 + 2 + 1, and the write below brings the fifth; its final "e"
  // has no newline and does not count.
  out << "127.0.0.2" << std::endl << "a\nb\n" << 'c' << '\n';
  out.write("d\ne", 3);
  EXPECT_EQ(counter.lines(), 5);
}

TEST(BenchTimeSource, SkipsSleepsButCountsThemAndCutsWaitsShort) {
  BenchTimeSource time(std::chrono::milliseconds(1));
  EXPECT_TRUE(time.sleep_seconds(10));
  EXPECT_TRUE(time.sleep_seconds(600));
  EXPECT_EQ(time.sleeps(), 2);
  EXPECT_EQ(time.skipped_seconds(), 610);

  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  const auto start = std::chrono::steady_clock::now();
  // The wait asks for 600 s but is cut to 1 ms. The bound of 60 s below leaves room for a slow
  // machine and still tells the two apart.
  EXPECT_FALSE(time.wait_for(lock, cv, std::chrono::seconds(600), [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The condition is already true, so the shortened wait does not turn success into a timeout.
  EXPECT_TRUE(time.wait_for(lock, cv, std::chrono::seconds(600), [] { return true; }));

  time.request_stop();
  EXPECT_FALSE(time.sleep_seconds(10));
}

TEST(BenchTimeSource, MovesItsClockOnBySkippedSleepsOnlyWhenAsked) {
  struct Case {
    const char* label;
    SkippedSleeps skipped;
    bool moves;
  } cases[] = {
      {"clock stays", SkippedSleeps::kClockStays, false},
      {"clock moves", SkippedSleeps::kClockMoves, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BenchTimeSource time(std::chrono::milliseconds(1), c.skipped);
    const auto before = time.steady_now();
    EXPECT_TRUE(time.sleep_seconds(3600));
    // Whatever the machine's pace, no test runs for an hour.
    EXPECT_EQ(time.steady_now() - before >= std::chrono::seconds(3600), c.moves);
  }
}

}  // namespace
}  // namespace murvo::bench
