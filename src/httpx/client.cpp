/*
 * Carries out HTTP requests through libcurl. Do runs each request of a redirect chain through
 * Perform, which sets up a fresh easy handle and drives it with a multi handle so that cancelling
 * the context wakes the wait at once. The header, body and connect callbacks share one Transfer
 * per hop: it collects the answer, applies the body cap, and keeps the first error a caller's hook
 * returns. libcurl never follows redirects itself. Do resolves Location, counts requests against
 * max_requests, lets check_redirect refuse a hop, and turns 301/302/303 for other methods into a
 * bodiless GET. It drops Authorization and Cookie when the host changes, and every error is
 * wrapped with the method word and the URL.
 */
#include "httpx/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "httpx/server.h"  // StatusText

namespace nuvra::httpx {
namespace {

// curl_global_init runs once per process, before any easy handle is made; its result is not
// checked.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Characters go through unsigned char before tolower, because a negative char value is undefined
// for it.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "GET" -> "Get", the way errors name the exchange.
std::string MethodWord(std::string_view m) {
  // Likewise, "DELETE" becomes "Delete"; an empty method stays empty.
  std::string out = Lower(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Only spaces and tabs are cut at the front, but CR and LF are also cut at the back, because
// libcurl hands each header line over with its line ending.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsRedirect(int status) {
  // 300 and 304 are not in this set, so they are delivered as final answers even when following is
  // on.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer (one request of a redirect chain).
struct Transfer {
  // Borrowed from Do's caller; it lives for the whole call.
  const ClientRequest* req = nullptr;
  bool follow = false;          // redirect answers are swallowed, not delivered
  ClientResponse resp;
  // Set at the blank line after the headers; it is reset when a new status line begins.
  bool headers_done = false;
  bool redirect = false;        // this answer is a redirect we will follow
  // Counts the bytes kept, after any cut at the cap, not the bytes that arrived.
  std::size_t received = 0;
  bool stopped_at_cap = false;  // the transfer was ended on purpose (truncate_body)
  // The first error a callback produced. Its return of 0 makes libcurl stop, and Perform reports
  // this instead of libcurl's own error.
  std::optional<base::Error> abort;
  std::string url;              // of this request, for check_connected
};

// libcurl calls this once per header line, including the status line and the closing blank line.
// Returning anything other than size*n aborts the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view trimmed = Trim(line);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, for one).
    t->resp.header.clear();
    t->headers_done = false;
    std::size_t sp = trimmed.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : Trim(trimmed.substr(sp + 1));
    // Example: "HTTP/1.1 200 OK" gives rest "200 OK", status 200 and status_text "200 OK". "HTTP/2
    // 200" gives rest "200", which is only three characters, so status_text becomes "200 " plus
    // the known reason. A malformed code makes atoi yield 0.
    t->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    t->resp.status_text = std::string(rest);
    if (rest.size() <= 3) {
      std::string_view reason = StatusText(t->resp.status);
      if (!reason.empty()) t->resp.status_text = fmt::format("{} {}", t->resp.status, reason);
    }
    return size * n;
  }
  if (trimmed.empty()) {
    // The blank line after a 1xx answer ends only that interim answer; another status line follows
    // it.
    if (t->resp.status >= 100 && t->resp.status < 200) return size * n;  // interim answer
    t->headers_done = true;
    // A redirect is followed only when following is on and a Location is present. Its headers are
    // then never shown to on_response, which sees only the answer that is delivered.
    t->redirect = t->follow && IsRedirect(t->resp.status) && t->resp.header.Has("Location");
    if (!t->redirect && t->req->on_response) {
      if (auto st = t->req->on_response(t->resp); !st) {
        t->abort = st.error();
        return 0;
      }
    }
    return size * n;
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    // Lines without a colon are dropped.
    t->resp.header.Add(Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1)));
  }
  return size * n;
}

// Runs once the connection is made and before the request is sent, so a refused peer never
// receives the request. Null addresses are passed on as empty strings.
int OnConnected(void* user, char* ip, char* local_ip, int port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  ConnectedPeer peer{t->url, ip ? ip : "", port, local_ip ? local_ip : "", local_port};
  if (auto st = t->req->check_connected(peer); !st) {
    t->abort = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Example: with a cap of 10, 8 bytes kept and a 5-byte chunk, the total is over the cap. With
// truncate_body, 2 bytes are kept and the transfer ends; without it, the transfer fails with
// kResponseTooLarge. A cap of 0 means no limit.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // Redirect bodies are neither kept nor counted toward the cap.
  if (t->redirect) return chunk.size();  // the body of a redirect is of no use
  const std::size_t cap = t->req->max_response_bytes;
  bool over = false;
  if (cap > 0 && t->received + chunk.size() > cap) {
    over = true;
    if (!t->req->truncate_body) {
      t->abort = base::Errorf(kResponseTooLarge, "response body too large: more than {} bytes", cap);
      return 0;
    }
    chunk = chunk.substr(0, cap - t->received);
  }
  t->received += chunk.size();
  if (t->req->on_body) {
    // The chunk is empty when exactly cap bytes had already arrived and more follow. on_body is
    // then skipped, and the answer is only marked truncated.
    if (!chunk.empty()) {
      if (auto st = t->req->on_body(chunk); !st) {
        t->abort = st.error();
        return 0;
      }
    }
  } else {
    t->resp.body.append(chunk);
  }
  if (over) {
    t->resp.truncated = true;
    t->stopped_at_cap = true;
    // Returning 0 makes libcurl report a write error; Perform checks stopped_at_cap before
    // anything else, so the answer still counts as a success.
    return 0;  // ends the transfer; not an error
  }
  return size * n;
}

// The hosts never reached through a proxy: the environment's no_proxy list
// plus the loopback names, so a proxy set for the outside world never sees
// the traffic between local processes.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string out;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v && *v) {
        out = v;
        break;
      }
    }
    if (out == "*") return out;
    if (!out.empty()) out += ",";
    return out + "localhost,127.0.0.1,::1";
  }();
  return list;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

base::Status CheckScheme(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Failf("parse {}: {}", url, u.error().message());
  std::string scheme = Lower(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Errorf(kUnsupportedProtocol, "unsupported protocol scheme \"{}\"", u->scheme()));
  }
  if (u->encoded_host().empty()) return base::Failf("no host in request URL");
  return base::Ok();
}

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  return Lower(u->encoded_host_and_port());
}

// The request as it stands for the current hop; Do changes it between hops.
struct Attempt {
  std::string method;
  std::string url;
  HeaderMap header;
  std::string body;
};

// One request of the chain; the answer (redirect or final) is in t.
base::Status Perform(const base::Context& ctx, const Attempt& a, Transfer& t,
                     std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::string& effective_url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Failf("curl_easy_init failed");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects come back to Do, which checks and follows each one itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // OnConnected calls check_connected without checking it, so the callback is installed only when
  // the request has one.
  if (t.req->check_connected) {
    t.url = a.url;
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  if (t.req->connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.req->connect_timeout.count()));
  }
  if (deadline) {
    // The deadline is shared by the whole chain, so each hop gets only what is left of it. At
    // least 1 ms is passed because 0 would mean no limit to libcurl: a deadline already past
    // yields a hop that times out almost at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }

  const std::string method = a.method.empty() ? "GET" : a.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST and PUT always send a body, even an empty one; other custom methods send one only when
    // it is non-empty. libcurl does not copy POSTFIELDS, and a outlives the transfer.
    if (method == "POST" || method == "PUT" || !a.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, a.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the list head, or null on failure. On failure the old list is kept
  // and the line is dropped. Releasing before reset keeps the unique_ptr from freeing the list
  // that n still heads.
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (n) {
      (void)list.release();
      list.reset(n);
    }
  };
  bool has_expect = false, has_ctype = false;
  for (const auto& [k, v] : a.header.fields()) {
    // Fields whose name holds CR, LF or ':', or whose value holds CR or LF, would break the header
    // framing and are skipped silently.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    if (Lower(k) == "expect") has_expect = true;
    if (Lower(k) == "content-type") has_ctype = true;
    // "Name;" is libcurl's form for sending a header with an empty value. "Name:" would remove the
    // header instead.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  // libcurl would add these on its own: a one-second wait for large bodies,
  // and a form type nobody asked for.
  if (!has_expect) add("Expect:");
  if (!has_ctype && method == "POST") add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  // A multi handle only so that cancelling the context can wake the wait at
  // once instead of at the next progress tick.
  CURLM* multi = curl_multi_init();
  if (!multi) return base::Failf("curl_multi_init failed");
  curl_multi_add_handle(multi, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // The wake-up registration lives only inside this block, which ends before the multi handle is
    // removed and cleaned up.
    auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Waits up to a second for activity; curl_multi_wakeup from the context ends the wait early.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
  }
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effective_url = eff;
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  // A context that has ended wins over every other outcome, even when libcurl failed for an
  // unrelated reason at the same time.
  if (cancelled || (result != CURLE_OK && ctx.Done())) return base::Fail(*ctx.Err());
  // Checked before abort and result, because the cut at the cap shows up as a write error.
  if (t.stopped_at_cap) return base::Ok();
  if (t.abort) return base::Fail(*t.abort);
  if (result == CURLE_OK) return base::Ok();
  // libcurl's error buffer usually says more than the generic text for the code, so it is
  // preferred when filled.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(base::Errorf(kTimeout, "timeout: {}", detail));
  }
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    return base::Fail(base::Errorf(kUnsupportedProtocol, "{}", detail));
  }
  return base::Failf("{}", detail);
}

}  // namespace

base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req) {
  GlobalInit();
  Attempt a{req.method.empty() ? "GET" : req.method, req.url, req.header, req.body};
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, "{} \"{}\"", MethodWord(a.method), a.url));
  };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The stricter of the two limits is used, and the context wins ties. Example: a 5 s timeout with
  // a context deadline 2 s away uses the context's deadline, and ctx_deadline is set.
  if (req.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + req.timeout;
  bool ctx_deadline = false;  // the limit in force is the context's
  if (auto d = ctx.Deadline(); d && (!deadline || *d <= *deadline)) {
    deadline = *d;
    ctx_deadline = true;
  }

  // Counts requests sent, the first one included.
  int sent = 0;
  for (;;) {
    if (auto err = ctx.Err()) return fail(*err);
    if (auto st = CheckScheme(a.url); !st) return fail(st.error());
    Transfer t;
    t.req = &req;
    t.follow = req.follow_redirects;
    std::string effective = a.url;
    ++sent;
    auto st = Perform(ctx, a, t, deadline, effective);
    if (!st) {
      // The transfer's limit was the context's deadline: libcurl may notice
      // it a moment before the context does, and it reads as the context's
      // error either way.
      if (st.error().Is(kTimeout) && ctx_deadline) {
        // Reported as the context's deadline error, whichever side noticed first.
        return fail(base::Error(base::kDeadlineExceeded, base::kDeadlineExceeded.name));
      }
      return fail(st.error());
    }
    t.resp.final_url = effective;
    // A non-redirect answer is final and is returned with the URL it came from.
    if (!t.redirect) return std::move(t.resp);

    // Follow the redirect ourselves, so each hop is checked.
    const std::string location = t.resp.header.Get("Location");
    auto u = boost::urls::parse_uri_reference(location);
    auto base_url = boost::urls::parse_uri(effective);
    if (!u || !base_url) return fail(base::Errorf("failed to parse Location header {}", base::Quote(location)));
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base_url, *u, next); !r) {
      return fail(base::Errorf("failed to resolve Location header {}", base::Quote(location)));
    }
    next.remove_fragment();
    Redirect hop{effective, std::string(next.buffer()), t.resp.status, sent};
    // Example: with max_requests 3, a redirect in answer to the third request fails here. a.url is
    // set to the refused target so the error names it.
    if (sent >= req.max_requests) {
      a.url = hop.to;
      return fail(base::Errorf(kRedirectRefused, "stopped after {} redirects", req.max_requests));
    }
    if (req.check_redirect) {
      if (auto ok = req.check_redirect(hop); !ok) {
        a.url = hop.to;
        // A kind the caller's hook chose is kept; otherwise the error is marked kRedirectRefused.
        return fail(ok.error().kind() ? ok.error() : ok.error().WithKind(kRedirectRefused));
      }
    }
    int s = t.resp.status;
    if ((s == 301 || s == 302 || s == 303) && a.method != "GET" && a.method != "HEAD") {
      // As browsers do: the redirected request is a GET without the body.
      a.method = "GET";
      a.body.clear();
      a.header.Del("Content-Type");
      a.header.Del("Content-Length");
    }
    // Compares host and port, so even a change of port alone drops the credentials.
    if (HostOf(hop.to) != HostOf(effective)) {
      // Credentials meant for one host are not handed to another.
      a.header.Del("Authorization");
      a.header.Del("Cookie");
    }
    a.url = hop.to;
  }
}

// Method, URL, body and Content-Type are overridden, and every other option the caller set is
// kept.
base::Result<ClientResponse> PostJSON(const base::Context& ctx, std::string_view url,
                                      std::string_view json, ClientRequest options) {
  options.method = "POST";
  options.url = std::string(url);
  options.body = std::string(json);
  options.header.Set("Content-Type", "application/json");
  return Do(ctx, options);
}

// Any body left in options is not sent, because Perform's GET branch never sets one.
base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url,
                                 ClientRequest options) {
  options.method = "GET";
  options.url = std::string(url);
  return Do(ctx, options);
}

}  // namespace nuvra::httpx
