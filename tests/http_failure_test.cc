// The judgement of a failed transfer: its kind, its side, and a description that never shows the
// URL's path or query.
#include "common/http_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/http_failure_names.h"

namespace murvo {

namespace {

using std::chrono::milliseconds;

// Every URL carries a secret in its path and its query; no description may show either.
constexpr char kSecretTarget[] = "/botSECRET-in-path/check?token=SECRET";

// Each row runs through classify_failure and is_far_side, then through transfer_failure, so the
// kind carried by the HttpError has to agree with the direct judgement. The curl code alone
// doesn't decide the kind: CURLE_UNSUPPORTED_PROTOCOL is kBrokenAnswer once connected but kOther
// before that, and CURLE_OPERATION_TIMEDOUT splits the same way into kResponseTimeout and
// kConnectTimeout.
TEST(HttpFailureTest, ClassifiesEachFailureBySide) {
  struct Case {
    const char* label;
    int curl_code;
    // Decides between kinds only for CURLE_COULDNT_CONNECT, where ECONNREFUSED is the far side's
    // doing and EMFILE is ours. With other codes it must not win: a time-out with ENETUNREACH
    // stays kConnectTimeout, and a receive error with EHOSTUNREACH stays kBrokenAnswer.
    long os_errno;
    bool connected;
    HttpFailure failure;
    // kOther counts as the far side, so an unrecognised code does too; kLocal, kNetworkUnreachable
    // and kAborted do not.
    bool far_side;
    // The default lets a row stop after far_side; its text is then only required to be non-empty.
    std::string description = {};  // exact when not empty
  };
  // The texts after "could not connect: " match glibc's English messages for those errno values,
  // so these rows depend on the C library and its locale.
  const Case cases[] = {
      {"refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, false, HttpFailure::kRefused, true, "connection refused"},
      {"no route to host", CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, HttpFailure::kHostUnreachable, true,
       "no route to host"},
      {"host down (ICMP host unknown)", CURLE_COULDNT_CONNECT, EHOSTDOWN, false, HttpFailure::kHostUnreachable, true,
       "no route to host"},
      {"no route of our own", CURLE_COULDNT_CONNECT, ENETUNREACH, false, HttpFailure::kNetworkUnreachable, false,
       "network unreachable"},
      {"our network down", CURLE_COULDNT_CONNECT, ENETDOWN, false, HttpFailure::kNetworkUnreachable, false,
       "network unreachable"},
      {"connect time-out", CURLE_OPERATION_TIMEDOUT, 0, false, HttpFailure::kConnectTimeout, true,
       "connection timed out after 250 ms"},
      // Happy eyeballs: the IPv6 attempt had no route, the IPv4 one timed out.
      {"connect time-out after another attempt's errno", CURLE_OPERATION_TIMEDOUT, ENETUNREACH, false,
       HttpFailure::kConnectTimeout, true, "connection timed out after 250 ms"},
      {"response time-out", CURLE_OPERATION_TIMEDOUT, 0, true, HttpFailure::kResponseTimeout, true,
       "no complete answer within 2 s"},
      {"reset by peer", CURLE_RECV_ERROR, ECONNRESET, true, HttpFailure::kBrokenAnswer, true},
      {"unreachable mid-answer is still a broken answer", CURLE_RECV_ERROR, EHOSTUNREACH, true,
       HttpFailure::kBrokenAnswer, true},
      {"send failed", CURLE_SEND_ERROR, EPIPE, true, HttpFailure::kBrokenAnswer, true},
      {"got nothing", CURLE_GOT_NOTHING, 0, true, HttpFailure::kBrokenAnswer, true},
      {"answer cut short", CURLE_PARTIAL_FILE, 0, true, HttpFailure::kBrokenAnswer, true},
      {"HTTP/0.9 answer", CURLE_UNSUPPORTED_PROTOCOL, 0, true, HttpFailure::kBrokenAnswer, true},
      {"TLS handshake failed", CURLE_SSL_CONNECT_ERROR, 0, true, HttpFailure::kBrokenAnswer, true},
      {"certificate not trusted", CURLE_PEER_FAILED_VERIFICATION, 0, true, HttpFailure::kBrokenAnswer, true},
      {"our CA file unreadable", CURLE_SSL_CACERT_BADFILE, 0, false, HttpFailure::kLocal, false},
      {"body over CURLOPT_MAXFILESIZE", CURLE_FILESIZE_EXCEEDED, 0, true, HttpFailure::kTooLarge, true},
      {"unsupported scheme", CURLE_UNSUPPORTED_PROTOCOL, 0, false, HttpFailure::kOther, true},
      {"DNS failure", CURLE_COULDNT_RESOLVE_HOST, 0, false, HttpFailure::kOther, true},
      // libcurl leaves no errno when its socket() failed: out of descriptors.
      {"connect failed without an errno", CURLE_COULDNT_CONNECT, 0, false, HttpFailure::kLocal, false,
       "could not open a socket: out of file descriptors"},
      {"URL malformed", CURLE_URL_MALFORMAT, 0, false, HttpFailure::kLocal, false},
      {"out of memory", CURLE_OUT_OF_MEMORY, 0, false, HttpFailure::kLocal, false},
      {"our write callback refused", CURLE_WRITE_ERROR, 0, true, HttpFailure::kLocal, false},
      {"out of descriptors (EMFILE)", CURLE_COULDNT_CONNECT, EMFILE, false, HttpFailure::kLocal, false,
       "could not connect: Too many open files"},
      {"out of descriptors (ENFILE)", CURLE_COULDNT_CONNECT, ENFILE, false, HttpFailure::kLocal, false,
       "could not connect: Too many open files in system"},
      {"out of buffers", CURLE_COULDNT_CONNECT, ENOBUFS, false, HttpFailure::kLocal, false},
      {"out of kernel memory", CURLE_COULDNT_CONNECT, ENOMEM, false, HttpFailure::kLocal, false},
      {"no local port left", CURLE_COULDNT_CONNECT, EADDRNOTAVAIL, false, HttpFailure::kLocal, false,
       "could not connect: Cannot assign requested address"},
      {"our packet filter refused the SYN", CURLE_COULDNT_CONNECT, EPERM, false, HttpFailure::kLocal, false,
       "could not connect: Operation not permitted"},
      {"stopped by a progress callback", CURLE_ABORTED_BY_CALLBACK, 0, true, HttpFailure::kAborted, false,
       "aborted: stop requested"},
      {"code libcurl does not know", 10'000, 0, false, HttpFailure::kOther, true, "unknown libcurl error 10000"},
      {"no failure at all", CURLE_OK, 0, true, HttpFailure::kOther, true},
  };
  // Connect limit first, then the whole transfer's. The two differ so that a swap shows in the
  // texts: 250 must come out as "250 ms" and 2000 as "2 s".
  const HttpTimeouts timeouts{milliseconds(250), milliseconds(2000)};
  const std::string url = std::string("http://198.51.100.7:12000") + kSecretTarget;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(classify_failure(c.curl_code, c.os_errno, c.connected), c.failure);
    // Asked about the expected kind, not the computed one, so a wrong classification doesn't also
    // show up here as a wrong side.
    EXPECT_EQ(is_far_side(c.failure), c.far_side);
    // The empty error buffer leaves the text to the code, errno and time-outs alone.
    const HttpError e = transfer_failure(c.curl_code, c.os_errno, c.connected, "", url, timeouts);
    EXPECT_EQ(e.failure(), c.failure);
    const std::string what = e.what();
    EXPECT_FALSE(what.empty());
    if (!c.description.empty()) {
      EXPECT_EQ(what, c.description);
    }
  }
}

// Code, errno and connection state stay fixed while the error buffer varies. A buffer that quotes
// the URL's path or query is dropped whole, not trimmed.
TEST(HttpFailureTest, TransferFailureDescriptionShowsLibcurlsTextButNeverThePathOrQuery) {
  const std::string url = std::string("http://198.51.100.7:12000") + kSecretTarget;
  // Asked of libcurl at run time, so the test doesn't depend on one version's wording.
  const std::string generic = curl_easy_strerror(CURLE_RECV_ERROR);
  struct Case {
    const char* label;
    const char* error_buffer;
    std::string description;
  };
  // The path and the query are each quoted alone, so searching a buffer for the whole target would
  // miss both. The "\n" row fixes an order: line ends go first, then the emptiness check, or the
  // description would be blank.
  const Case cases[] = {
      {"no buffer", nullptr, generic},
      {"empty buffer", "", generic},
      {"host and port kept, line end dropped", "Recv failure from 198.51.100.7 port 12000\r\n",
       "Recv failure from 198.51.100.7 port 12000"},
      {"buffer quoting the path", "Recv failure on /botSECRET-in-path/check", generic},
      {"buffer quoting the query", "Recv failure after token=SECRET", generic},
      {"buffer of line ends only", "\n", generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpError e = transfer_failure(CURLE_RECV_ERROR, ECONNRESET, true, c.error_buffer, url,
                                         {milliseconds(250), milliseconds(2000)});
    // The buffer affects only the wording, never the kind.
    EXPECT_EQ(e.failure(), HttpFailure::kBrokenAnswer);
    // An exact match, so errno text or a piece of the URL added to the description would fail
    // here.
    EXPECT_EQ(std::string(e.what()), c.description);
  }
}

}  // namespace
}  // namespace murvo
