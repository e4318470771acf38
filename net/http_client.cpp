/*
 * Runs an HTTP request with libcurl on a worker thread through OffLoop while the coroutine waits
 * on the loop. Do registers a ctx callback that sets Transfer::aborted and wakes the multi handle,
 * and the worker's poll loop checks that flag on every pass. perform drives one easy handle inside
 * a multi handle, streams body bytes to the caller's sink and returns an Outcome. Do turns that
 * into an error when no response head arrived, or into a response whose bodyErr says why the body
 * ended early.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/offload.h"

namespace halvex::net {
namespace {

void globalInit() {
  static std::once_flag once;
  // Runs once per process, however many clients are made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lower-case name wins and an empty value counts as unset: with http_proxy="" and
// HTTP_PROXY=x, the result is x.
std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

// Shared between the loop (which may wake the transfer) and the worker thread running it.
struct Transfer {
  CURLM* multi = nullptr;
  std::atomic<bool> aborted{false};
  std::mutex mu;  // guards `multi` against the wake-up racing its cleanup
};

struct State {
  HttpRequest req;
  BodySink sink;
  bool headDone = false;
  bool sinkStopped = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  st->headDone = true;
  const std::size_t len = size * n;
  // Returning less than len makes libcurl stop the transfer with a write error; sinkStopped lets
  // Do report "stopped" instead of that error.
  if (st->sink && !st->sink(std::string_view(data, len))) {
    st->sinkStopped = true;
    return 0;
  }
  return len;
}

std::size_t onHeader(char*, std::size_t size, std::size_t n, void*) {
  // Headers are read and dropped; returning the full size keeps the transfer going.
  return size * n;
}

struct Outcome {
  long status = 0;
  bool headDone = false;
  std::string err;  // empty on success
  bool sinkStopped = false;
  bool aborted = false;
};

Outcome perform(const HttpOptions& opts, State& st, const std::shared_ptr<Transfer>& tr) {
  Outcome out;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    out.err = "cannot create HTTP request";
    return out;
  }
  // Holds libcurl's detailed message, which is preferred over the generic strerror text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, st.req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust roots as the rest of the agent: OpenSSL's, which honour SSL_CERT_FILE.
  if (!opts.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, opts.caFile.c_str());
  } else if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, f);
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, opts.maxRedirects);
  if (opts.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout).count();
    // A timeout under a millisecond rounds up: 500µs gives ms 0, so 1 is set, because 0 would mean
    // no timeout in libcurl.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }

  std::string proxy, noProxy;
  if (opts.proxyFromEnv) {
    // libcurl itself ignores the upper-case HTTP_PROXY; operators expect both forms to work.
    const bool https = st.req.url.rfind("https:", 0) == 0 || st.req.url.rfind("HTTPS:", 0) == 0;
    proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    noProxy = env("NO_PROXY", "no_proxy");
    // Requests to the loopback host never go through a proxy.
    noProxy += noProxy.empty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own env lookup
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : st.req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Only the headers the caller names: drop libcurl's Accept and Expect defaults.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (st.req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl reads the body from st.req.body during the transfer, so State must outlive perform;
    // the job lambda holds it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, st.req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.req.body.size()));
  } else if (st.req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, st.req.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(tr->mu);
    // Publishing multi under mu lets the ctx callback wake this loop; clearing it under mu before
    // cleanup keeps the wake-up from touching a freed handle.
    tr->multi = multi;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    if (tr->aborted) {
      out.aborted = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // A multi-level failure is mapped to an easy error code so it reaches out.err.
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Sleeps at most one second or until curl_multi_wakeup, after which the abort flag is checked
    // again.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(tr->mu);
    tr->multi = nullptr;
  }

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  // A status counts as a received head even when no body bytes came.
  out.headDone = st.headDone || out.status != 0;
  out.sinkStopped = st.sinkStopped;
  // An aborted transfer leaves err empty; Do reports the context's reason instead.
  if (!out.aborted && result != CURLE_OK) {
    out.err = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  globalInit();
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::Do(ContextPtr ctx, HttpRequest req, BodySink sink) {
  const std::string what = req.method + " " + req.url;
  // An ended context fails before any thread work starts.
  if (ctx->Done()) co_return Error(what + ": " + ctx->ErrText());

  auto tr = std::make_shared<Transfer>();
  auto reg = ctx->OnDone([tr] {
    tr->aborted = true;
    std::lock_guard lock(tr->mu);
    if (tr->multi) curl_multi_wakeup(tr->multi);
  });
  auto st = std::make_shared<State>();
  st->req = std::move(req);
  st->sink = std::move(sink);
  HttpOptions opts = opts_;
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto job = [opts, st, tr] { return perform(opts, *st, tr); };
  Outcome out = co_await OffLoop(std::move(job));

  // Without a head there is no response: the context's reason or "aborted" comes first, then
  // libcurl's error, then "no answer".
  if (!out.headDone || out.status == 0) {
    if (out.aborted || ctx->Done()) co_return Error(what + ": " + (ctx->Done() ? ctx->ErrText() : "aborted"));
    co_return Error(what + ": " + (out.err.empty() ? "no answer" : out.err));
  }
  HttpResponse resp;
  resp.status = out.status;
  // Once a head arrived the status is returned; a body cut short is reported in bodyErr, with
  // abort taking precedence over a stopped sink, then a libcurl error.
  if (out.aborted) {
    resp.bodyErr = Error("reading body: " + (ctx->Done() ? ctx->ErrText() : std::string("aborted")));
  } else if (out.sinkStopped) {
    resp.bodyErr = Error("reading body: stopped");
  } else if (!out.err.empty()) {
    resp.bodyErr = Error("reading body: " + out.err);
  }
  co_return resp;
}

}  // namespace halvex::net
